// The delete, link-delete, unshare, lock, move, rename and node-grant handlers on a connected
// stand-in root.

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/rfc3339.hpp"
#include "common/winpath.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "proto/notification.pb.h"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/delete_events.hpp"
#include "provider/drive_interface/notification/dispatch.hpp"
#include "provider/drive_interface/notification/grant_events.hpp"
#include "provider/drive_interface/notification/lock_events.hpp"
#include "provider/drive_interface/notification/move_events.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/placeholder/test_hydrated.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/drive_interface/notification/test_user.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {
namespace {

namespace cf = platform::cfapi;
namespace fs = platform::fs;
using cldapi::EntryInfoRequest;
using cldapi::testing::kConnectedRoot;
using cldapi::testing::LoggedError;
using usercontext::TransferState;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// The trace handed to the lock, move and rename handlers. A rename that injects an event passes it
// on with a suffix.
constexpr std::string_view kEventsTrace = "notification-abc123";

// The protobuf fields take an id as its raw 16 bytes, not as formatted text.
std::string bytesOf(const zx::uuid::Bytes& id) { return std::string(id.begin(), id.end()); }

// A user on a connected root, with builders for identities, events and items on disk. The members
// are public because the free helper AclNode and the case lambdas, which take an Events&, use them
// from outside the class.
class Events : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    usercontext::NewUserContextArgs args = testing::UserArgs(kConnectedRoot);
    // The value that Entry uses for the collection by default, so an entry belongs to the user's
    // default collection unless a test passes another one, such as 15, 16 or 20.
    args.UserInfo->DefaultCollUUID.fill(10);
    user = usercontext::NewUserContext(std::move(args));
    // A drive client with no file jobs in flight, for the move-outs.
    user->DriveFuncs.GetFileJobStatus = [](const zx::Context&, const drivehttp::Form&, std::string_view,
                                           std::string_view) -> zx::Result<std::string> { return std::string("[]"); };
    user->DriveFuncs.CancelFileJob = [](const zx::Context&, const drivehttp::Form&, std::string_view,
                                        std::string_view) -> zx::Status { return {}; };
  }
  // Backups lie next to the sync root and not in it, so they are removed here. One left behind
  // would add to the count in a later test.
  void TearDown() override {
    for (const auto& backup : Backups()) (void)fs::RemoveTree(backup);
  }

  // Fills each id with one repeated byte, derived from the seed by a fixed offset. Seed 5 gives
  // parent 6, maintainer 7, entry 8 and version bytes 11; a LINK adds linked collection 9 and root
  // directory 10. Different seeds therefore give different entry ids, and the same seed gives the
  // same id again. A parent of 0 stands for the derived one.
  static EntryInfoRequest Entry(std::string kind, std::uint8_t seed, std::uint8_t coll = 10,
                                std::uint8_t parent = 0) {
    EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID.fill(coll);
    e.Info.ParentUUID.fill(parent ? parent : seed + 1);
    e.Info.MaintainerUUID.fill(seed + 2);
    e.Info.EntryUUID.fill(seed + 3);
    if (e.DriveFSType == "LINK") {
      e.Info.LinkedCollUUID.fill(seed + 4);
      e.Info.RootDirUUID.fill(seed + 5);
    }
    // Thirty hours back leaves room for a later edit that is still in the past: editLater adds
    // five seconds to this time.
    e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 30h;
    e.Info.Version.assign(32, seed + 6);
    e.Info.HasBeenCreatedOnServer = "1";
    return e;
  }

  // Splits the target into folder and name: Top\Docs becomes the folder Top under the root and the
  // name Docs. Without an old path, fullOldPath keeps its default.
  static ProcessedEvent Event(const EntryInfoRequest& e, const std::string& rel, const std::string& oldRel = "") {
    ProcessedEvent p;
    p.EntryInfo = e;
    const std::string full = kConnectedRoot + "\\" + rel;
    p.baseNewDirPath = zx::winpath::dir(full);
    p.relativeName = zx::winpath::base(full);
    if (!oldRel.empty()) p.fullOldPath = kConnectedRoot + "\\" + oldRel;
    return p;
  }

  // The parent folder must be there already, so tests build a tree from the top down. gtest's
  // ASSERT needs a function that returns void, hence the EXPECT: a failure is recorded and the
  // path is still returned.
  std::string Placeholder(const std::string& rel, const EntryInfoRequest& e, std::int64_t size = 0) {
    const ProcessedEvent p = Event(e, rel);
    auto made = placeholder::CreateAPlaceholder(p.baseNewDirPath, {e, p.relativeName, 0, size}, log.Entry());
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return root.Path(rel);
  }
  // Unlike Placeholder, this leaves a file whose content is on the disk.
  std::string Hydrated(const std::string& rel, const std::string& content, const EntryInfoRequest& e) {
    const std::string path = root.Path(rel);
    placeholder::testing::MakeHydrated(path, content, e);
    return path;
  }
  // Lstat looks at the entry itself and does not follow a link. An error of whatever kind counts
  // as not there.
  static bool There(const std::string& path) { return fs::Lstat(path).has_value(); }
  // After a failed read the default value lets the test go on to a failed comparison, instead of
  // reading a result that holds none.
  static placeholder::StandardAndEntryInfo Info(const std::string& path) {
    auto info = placeholder::InfoFromPath(path);
    EXPECT_TRUE(info.has_value()) << path << ": " << (info ? "" : info.error().message());
    return info.value_or(placeholder::StandardAndEntryInfo{});
  }
  // The entries beside the sync root that a move-out left.
  static std::vector<std::string> Backups() {
    std::vector<std::string> found;
    const std::string beside = zx::winpath::dir(kConnectedRoot);
    auto entries = fs::ReadDir(beside);
    // A parent folder that cannot be listed counts as having no backups.
    if (!entries) return found;
    for (const auto& e : *entries) {
      // The marker follows the item's stem and has more text after it, so it is searched for
      // anywhere in the name. Both a folder Docs and a file plan.txt are found this way.
      if (e.name.find("_backup_u1_") != std::string::npos) found.push_back(zx::winpath::join({beside, e.name}));
    }
    return found;
  }
  // Success gives an empty text, so a comparison with an expected message fails plainly, and
  // error() is not called on a status that has none.
  static std::string ErrorText(const zx::Status& s) { return s ? std::string() : s.error().message(); }

  // Members are destroyed in reverse order, so the fixture lets go of the user before the log and
  // the root.
  cldapi::testing::ConnectedRoot root;
  cldapi::testing::RecordedLog log;
  std::shared_ptr<usercontext::UserContext> user;
};

// ---- DELETE

TEST_F(Events, TheEchoOfTheProvidersOwnDeleteLeavesTheDiskAloneOnceAndTheNextDeleteRemoves) {
  const auto e = Entry("FILE", 1);
  const std::string path = Placeholder("gone.txt", e, 3);
  // The mark says that the provider asked for this delete itself. It is good for one event: the
  // first call removes only the mark, the second finds none and removes the file.
  user->DeleteRequestOurOwn.Store(e.Info.EntryUUID, {});
  ASSERT_TRUE(handleDeleteEvent(Event(e, "gone.txt"), *user, log.Entry()).has_value());
  EXPECT_TRUE(There(path));
  EXPECT_FALSE(user->DeleteRequestOurOwn.Load(e.Info.EntryUUID).has_value());
  EXPECT_TRUE(log.hook->Logged("[NOTIFICATION_DELETE] Delete is our own request; skipping placeholder removal"));

  // The lock entry is keyed by path, so it has to go together with the file. A file created later
  // under this name would otherwise count as locked.
  user->Trackers->PathToIsLocked->Store(path);
  ASSERT_TRUE(handleDeleteEvent(Event(e, "gone.txt"), *user, log.Entry()).has_value());
  EXPECT_FALSE(There(path));
  EXPECT_FALSE(user->Trackers->PathToIsLocked->Has(path));
  // The file was in sync and had no local edits, so there was nothing to keep.
  EXPECT_TRUE(Backups().empty());
}

TEST_F(Events, ADeleteOfALinkFailsAndStillConsumesTheEcho) {
  const auto link = Entry("LINK", 2);
  const std::string path = Placeholder("Linked", link);
  // Links are removed through DELETE_LINK, so the plain delete refuses them. The mark must go even
  // on this failing path, or it would swallow a later event for the same entry.
  user->DeleteRequestOurOwn.Store(link.Info.EntryUUID, {});
  auto deleted = handleDeleteEvent(Event(link, "Linked"), *user, log.Entry());
  EXPECT_EQ(ErrorText(deleted), "got unexpected cloud event delete linked type");
  EXPECT_FALSE(user->DeleteRequestOurOwn.Load(link.Info.EntryUUID).has_value());
  EXPECT_TRUE(There(path));
}

TEST_F(Events, AFolderInSyncIsRemovedWholeWithItsPlaceholdersBelow) {
  const auto dir = Entry("DIR", 3);
  const std::string folder = Placeholder("Old", dir);
  // One file is a bare placeholder, the other is hydrated but unchanged. Neither holds anything
  // the server lacks, so the tree goes without a backup.
  Placeholder("Old\\a.txt", Entry("FILE", 30), 4);
  Hydrated("Old\\b.txt", "bee", Entry("FILE", 40));
  ASSERT_TRUE(handleDeleteEvent(Event(dir, "Old"), *user, log.Entry()).has_value());
  EXPECT_FALSE(There(folder));
  EXPECT_TRUE(Backups().empty());
}

// The server never had these: a delete must not take them with it.
TEST_F(Events, LocalDataTheServerNeverHadIsMovedBesideTheSyncRootInsteadOfDeleted) {
  struct Case {
    const char* what;
    // Runs once the folder exists, and puts a draft.txt in it that must survive the delete.
    std::function<void(Events&, const std::string& folder)> localOnly;
  };
  // A failed ASSERT in one of these lambdas leaves only the lambda, and the round goes on.
  const std::vector<Case> cases = {
      {"a changed file", [](Events& t, const std::string& folder) {
         t.Hydrated("Top\\Docs\\draft.txt", "v1", Entry("FILE", 50));
         // Writing to the hydrated file after it was made takes it out of sync, so it differs from
         // what the server has.
         ASSERT_EQ(cf::driver::Write(folder + "\\draft.txt", "local edit"), platform::win32::S_OK);
       }},
      {"a plain file", [](Events&, const std::string& folder) {
         ASSERT_TRUE(fs::WriteFile(folder + "\\draft.txt", "never uploaded"));
       }},
      {"a file with a write in flight", [](Events& t, const std::string& folder) {
         t.Hydrated("Top\\Docs\\draft.txt", "being sent", Entry("FILE", 50));
         // The content is untouched here. The job record alone, keyed by the file's path, has to
         // make the handler keep the file.
         t.user->OnGoingLocalWriteJob.Store(folder + "\\draft.txt", drivehttp::LocalWriteRequest{});
       }},
  };
  // The sync root of this stand-in carries no entry identity, which a move-out asks of the parent.
  Placeholder("Top", Entry("DIR", 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto dir = Entry("DIR", 4);
    // The rounds share one path. Each can create it again because the delete in the round before
    // moved the folder away.
    const std::string folder = Placeholder("Top\\Docs", dir);
    c.localOnly(*this, folder);
    auto deleted = handleDeleteEvent(Event(dir, "Top\\Docs"), *user, log.Entry());
    ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
    EXPECT_FALSE(There(folder));
    const auto backups = Backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(zx::winpath::base(backups[0]).starts_with("Docs_backup_u1_")) << backups[0];
    auto kept = fs::ReadFile(backups[0] + "\\draft.txt");
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->empty());
    // The kept file must be an ordinary one, since outside the sync root no provider would serve a
    // placeholder. The first operand guards the dereference in the second.
    auto plain = placeholder::IsPlaceholderFromPath(backups[0] + "\\draft.txt");
    EXPECT_TRUE(plain && !*plain);
    // The next round again expects exactly one backup. The job record does not go with the folder,
    // so it is dropped by hand; in the first two cases the call finds nothing.
    for (const auto& b : backups) ASSERT_TRUE(fs::RemoveTree(b));
    user->OnGoingLocalWriteJob.Delete(folder + "\\draft.txt");
  }
}

TEST_F(Events, AChangedFileDeletedOnTheServerKeepsItsNameAndExtensionInTheBackup) {
  Placeholder("Top", Entry("DIR", 3));
  const std::string folder = Placeholder("Top\\Docs", Entry("DIR", 4));
  const auto file = Entry("FILE", 60);
  Hydrated("Top\\Docs\\plan.txt", "v1", file);
  ASSERT_EQ(cf::driver::Write(folder + "\\plan.txt", "mine"), platform::win32::S_OK);
  ASSERT_TRUE(handleDeleteEvent(Event(file, "Top\\Docs\\plan.txt"), *user, log.Entry()).has_value());
  EXPECT_FALSE(There(folder + "\\plan.txt"));
  const auto backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  // Only the file was deleted, so the backup is the file alone and not its folder. The marker goes
  // between stem and extension, which keeps the file type.
  const std::string name = zx::winpath::base(backups[0]);
  EXPECT_TRUE(name.starts_with("plan_backup_u1_") && name.ends_with(".txt")) << name;
  EXPECT_EQ(fs::ReadFile(backups[0]).value_or(""), "mine");
}

// ---- DELETE_LINK and ACL_NODE_UNSHARE

::notification::Notification DeleteLink(const zx::uuid::Bytes& coll) {
  ::notification::Notification n;
  n.set_type(::notification::Notification::DELETE_LINK);
  // The event carries only the collection id, so the handler has to find the folder through
  // CollUUIDToRoot.
  n.add_delete_link_events()->set_colluuid(bytesOf(coll));
  return n;
}

TEST_F(Events, ARemovedLinkTakesItsFolderAndItsRootEntry) {
  const auto link = Entry("LINK", 5);
  const std::string path = Placeholder("Team", link);
  Placeholder("Team\\x.txt", Entry("FILE", 70, 15), 2);
  // The key is the id of the linked collection, 9 for seed 5, and not the link's own collection or
  // entry id.
  user->CollUUIDToRoot.Store(link.Info.LinkedCollUUID, path);
  user->DirStateTracker->Store(path, TransferState::TransferDone);
  // The handler returns nothing, so its outcome is read from the disk, the maps and the log.
  handleDeleteLinkEvents(DeleteLink(link.Info.LinkedCollUUID), *user, log.Entry());
  EXPECT_FALSE(There(path));
  EXPECT_FALSE(user->CollUUIDToRoot.Load(link.Info.LinkedCollUUID).has_value());
  // The state is set to deleted and not just dropped, which tells a removed folder from one with
  // no state, which reads as Undefined.
  EXPECT_EQ(user->GetDirState(path).state, TransferState::TransferDeleted);
  EXPECT_TRUE(log.hook->Logged("[NOTIFICATION_DELETE_LINK] Successfully removed linked collection"));
}

TEST_F(Events, ALinkWithAnUnknownOrMissingRootTouchesNothingButTheMaps) {
  // There are two ways to have no folder. An id that was not stored ends at the lookup; a stored
  // id whose folder is gone still has its map entries cleaned up.
  zx::uuid::Bytes unknown;
  unknown.fill(99);
  handleDeleteLinkEvents(DeleteLink(unknown), *user, log.Entry());
  EXPECT_TRUE(log.hook->Logged("[NOTIFICATION_DELETE_LINK] Collection root path not found; skipping"));

  zx::uuid::Bytes coll;
  coll.fill(98);
  const std::string gone = root.Path("Gone");
  user->CollUUIDToRoot.Store(coll, gone);
  // This state belongs to a folder below the root, so it shows that the cleanup covers the paths
  // under the root as well.
  user->DirStateTracker->Store(gone + "\\sub", TransferState::TransferDone);
  handleDeleteLinkEvents(DeleteLink(coll), *user, log.Entry());
  EXPECT_TRUE(log.hook->Logged("[NOTIFICATION_DELETE_LINK] Collection root path does not exist; skipping"));
  EXPECT_FALSE(user->CollUUIDToRoot.Load(coll).has_value());
  EXPECT_EQ(user->GetDirState(gone + "\\sub").state, TransferState::TransferDeleted);
}

TEST_F(Events, ALinkWhoseRootIsAPlainFolderDeletesNothing) {
  zx::uuid::Bytes coll;
  coll.fill(97);
  const std::string plain = root.Path("Plain");
  // An ordinary folder at the recorded path may hold the user's own data, so the handler must see
  // a placeholder there before it deletes.
  ASSERT_TRUE(fs::Mkdir(plain));
  user->CollUUIDToRoot.Store(coll, plain);
  handleDeleteLinkEvents(DeleteLink(coll), *user, log.Entry());
  EXPECT_TRUE(There(plain));
  auto failures = log.hook->Records("[NOTIFICATION_DELETE_LINK] failed to handle delete link event");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(LoggedError(failures[0]), "collRoot is not a placeholder");
}

::notification::Notification Unshare(const zx::uuid::Bytes& coll, const zx::uuid::Bytes& node) {
  ::notification::Notification n;
  n.set_type(::notification::Notification::ACL_NODE_UNSHARE);
  // Both ids are needed: the collection leads to the root folder, and the node id is looked for
  // among the entries in it.
  auto* e = n.add_acl_node_unshare_events();
  e->set_colluuid(bytesOf(coll));
  e->set_nodeuuid(bytesOf(node));
  return n;
}

TEST_F(Events, AnUnsharedNodeIsFoundOnlyDirectlyBelowItsCollectionRoot) {
  const auto link = Entry("LINK", 6);
  const std::string linkPath = Placeholder("Shared", link);
  user->CollUUIDToRoot.Store(link.Info.LinkedCollUUID, linkPath);
  // Both nodes carry an identity and differ in depth: the first lies right in the collection root,
  // the second one level down.
  const auto direct = Entry("DIR", 80, 16);
  const auto deeper = Entry("DIR", 90, 16);
  Placeholder("Shared\\Node", direct);
  Placeholder("Shared\\Node\\Deeper", deeper);
  // A folder without an identity must be passed over and not end the search.
  ASSERT_TRUE(fs::Mkdir(linkPath + "\\Plain"));

  // Deeper is on the disk, yet the search covers one level only, so the event ends as not found
  // and nothing is removed.
  handleACLNodeUnshareEvents(Unshare(link.Info.LinkedCollUUID, deeper.Info.EntryUUID), *user, log.Entry());
  EXPECT_TRUE(log.hook->Logged("[NOTIFICATION_ACL_NODE_UNSHARE] ACL node path not found; skipping"));
  EXPECT_TRUE(log.hook->Logged("[ACL_NODE_UNSHARE] path is not a placeholder; skipping"));
  EXPECT_TRUE(There(linkPath + "\\Node\\Deeper"));

  // Only a node inside the collection was unshared, so the collection root and its map entry have
  // to stay.
  handleACLNodeUnshareEvents(Unshare(link.Info.LinkedCollUUID, direct.Info.EntryUUID), *user, log.Entry());
  EXPECT_FALSE(There(linkPath + "\\Node"));
  EXPECT_TRUE(There(linkPath));
  EXPECT_EQ(user->CollUUIDToRoot.Load(link.Info.LinkedCollUUID), linkPath);
  EXPECT_TRUE(log.hook->Logged("[NOTIFICATION_ACL_NODE_UNSHARE] Successfully removed ACL node placeholder"));
}

// ---- LOCK_FILE and UNLOCK_FILE

TEST_F(Events, AnotherUsersLockWriteBlocksTheFileAndTheUnlockLiftsBoth) {
  const auto e = Entry("FILE", 7);
  const std::string path = Hydrated("locked.txt", "data", e);
  auto p = Event(e, "locked.txt");
  // This is not the user's own id, so two things are set: the record of the lock and the block on
  // writes. One unlock has to clear both.
  p.lockedByUserID = "someone-else";
  ASSERT_TRUE(handleLockFileEvent(p, *user, std::string(kEventsTrace), log.Entry()).has_value());
  EXPECT_TRUE(user->Trackers->PathToIsLocked->Has(path));
  EXPECT_TRUE(user->Trackers->IsWriteBlocked(path));
  ASSERT_TRUE(handleUnlockFileEvent(p, *user, log.Entry()).has_value());
  EXPECT_FALSE(user->Trackers->PathToIsLocked->Has(path));
  EXPECT_FALSE(user->Trackers->IsWriteBlocked(path));
  // Nothing left to lift: still a success.
  EXPECT_TRUE(handleUnlockFileEvent(p, *user, log.Entry()).has_value());
}

TEST_F(Events, TheUsersOwnLockInAnyLetterCaseOnlySetsTheLockIcon) {
  const auto e = Entry("FILE", 8);
  const std::string path = Hydrated("mine.txt", "data", e);
  auto p = Event(e, "mine.txt");
  // The user's id is u1, so this matches only when letter case is ignored. A strict comparison
  // would block users from writing to files they locked themselves.
  p.lockedByUserID = "U1";
  ASSERT_TRUE(handleLockFileEvent(p, *user, std::string(kEventsTrace), log.Entry()).has_value());
  EXPECT_TRUE(user->Trackers->PathToIsLocked->Has(path));
  EXPECT_FALSE(user->Trackers->IsWriteBlocked(path));
  EXPECT_TRUE(log.hook->Logged("[LOCK_NOTIFICATION] same userID"));
}

// ---- UPDATE_MOVE and UPDATE_RENAME

TEST_F(Events, AMoveTakesThePlaceholderToItsNewParentWithTheServersIdentityInSync) {
  const auto from = Entry("DIR", 11);
  const auto to = Entry("DIR", 12);
  Placeholder("From", from);
  Placeholder("To", to);
  // The placeholder starts with the parent id of From, 14, while the event carries that of To, 15.
  // Finding 15 on the disk afterwards proves that the stored identity was rewritten and not only
  // the path.
  auto file = Entry("FILE", 13, 10, /*parent=*/from.Info.EntryUUID[0]);
  Placeholder("From\\f.txt", file, 6);
  // The trackers are keyed by path, so this entry has to move along with the file. Otherwise the
  // new path would count as not shared and the old entry would be stale.
  user->Trackers->PathToIsShared->Store(root.Path("From\\f.txt"));
  file.Info.ParentUUID = to.Info.EntryUUID;
  auto moved = handleMoveEvent(Event(file, "To\\f.txt", "From\\f.txt"), *user, std::string(kEventsTrace), log.Entry());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_FALSE(There(root.Path("From\\f.txt")));
  const auto info = Info(root.Path("To\\f.txt"));
  EXPECT_EQ(info.EntryInfo.Info.EntryUUID, file.Info.EntryUUID);
  EXPECT_EQ(info.EntryInfo.Info.ParentUUID, to.Info.EntryUUID);
  EXPECT_EQ(info.StandardInfo.InSyncState, cf::CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_TRUE(user->Trackers->PathToIsShared->Has(root.Path("To\\f.txt")));
  EXPECT_FALSE(user->Trackers->PathToIsShared->Has(root.Path("From\\f.txt")));
}

TEST_F(Events, AMoveOntoAnExistingPathFailsAndMovesNothing) {
  // The two files have the entry ids 17 and 18. Finding 18 at the target afterwards shows that the
  // existing file was not replaced.
  Placeholder("a.txt", Entry("FILE", 14), 1);
  Placeholder("b.txt", Entry("FILE", 15), 1);
  auto moved = handleMoveEvent(Event(Entry("FILE", 14), "b.txt", "a.txt"), *user, std::string(kEventsTrace), log.Entry());
  EXPECT_EQ(ErrorText(moved), "newPath already exists, cannot handle move event");
  EXPECT_TRUE(There(root.Path("a.txt")));
  EXPECT_EQ(Info(root.Path("b.txt")).EntryInfo.Info.EntryUUID, Entry("FILE", 15).Info.EntryUUID);
}

TEST_F(Events, AMoveWithNeitherItsOldPathNorItsNewParentDoesNothing) {
  // Neither path leads to anything local, so there is nothing to update. The handler reports
  // success and does not build the folder Nowhere.
  auto moved =
      handleMoveEvent(Event(Entry("FILE", 16), "Nowhere\\x.txt", "Gone\\x.txt"), *user, std::string(kEventsTrace), log.Entry());
  EXPECT_TRUE(moved.has_value());
  EXPECT_FALSE(There(root.Path("Nowhere")));
}

TEST_F(Events, AMoveWhoseOldPathIsGoneCreatesTheItemUnlessTheTargetIsAlreadyIt) {
  const auto e = Entry("FILE", 17);
  // With no old file to move, the item is created at its target from the identity in the event.
  ASSERT_TRUE(handleMoveEvent(Event(e, "new.txt", "old.txt"), *user, std::string(kEventsTrace), log.Entry()).has_value());
  EXPECT_EQ(Info(root.Path("new.txt")).EntryInfo.Info.EntryUUID, e.Info.EntryUUID);
  // Done already: nothing more happens.
  ASSERT_TRUE(handleMoveEvent(Event(e, "new.txt", "old.txt"), *user, std::string(kEventsTrace), log.Entry()).has_value());

  // This item has entry id 21 and the event has 20, so the target is a different item and the
  // clash is an error.
  Placeholder("other.txt", Entry("FILE", 18), 1);
  auto clash = handleMoveEvent(Event(e, "other.txt", "old.txt"), *user, std::string(kEventsTrace), log.Entry());
  EXPECT_NE(ErrorText(clash).find("Target path already exists but identity does not match the entry"), std::string::npos);

  // The identity still matches, but the write takes the file out of sync, so the call that
  // succeeded above now fails.
  ASSERT_EQ(cf::driver::Write(root.Path("new.txt"), "edited"), platform::win32::S_OK);
  auto outOfSync = handleMoveEvent(Event(e, "new.txt", "old.txt"), *user, std::string(kEventsTrace), log.Entry());
  EXPECT_NE(ErrorText(outOfSync).find("Target path already exists but not in sync"), std::string::npos);
}

// A mark pairs an entry id with the target path the provider asked for. An event counts as an echo
// only when both match.
TEST_F(Events, TheEchoOfARenameWindowsHasYetToCarryOutLeavesTheItemForIt) {
  const auto e = Entry("FILE", 40);
  Placeholder("old.txt", e, 3);
  // Marked for another target: the server's rename is carried out.
  user->RenameRequestOurOwn.Store(e.Info.EntryUUID, root.Path("elsewhere.txt"));
  ASSERT_TRUE(handleRenameEvent(root.Path("new.txt"), Event(e, "new.txt", "old.txt"), *user, std::string(kEventsTrace),
                                log.Entry())
                  .has_value());
  EXPECT_TRUE(There(root.Path("new.txt")));

  // The echo of the provider's own rename: the item stays for Windows to move, once.
  user->RenameRequestOurOwn.Store(e.Info.EntryUUID, root.Path("NEXT.txt"));
  // NEXT.txt and next.txt differ only in letter case, which the comparison with the mark ignores.
  // This event uses the mark up.
  ASSERT_TRUE(handleRenameEvent(root.Path("next.txt"), Event(e, "next.txt", "new.txt"), *user, std::string(kEventsTrace),
                                log.Entry())
                  .has_value());
  EXPECT_TRUE(There(root.Path("new.txt")));
  EXPECT_FALSE(There(root.Path("next.txt")));
  EXPECT_FALSE(user->RenameRequestOurOwn.Load(e.Info.EntryUUID).has_value());

  const auto to = Entry("DIR", 41);
  Placeholder("To", to);
  // The same rule holds for a move: a match leaves the item in place and spends the mark, so the
  // repeated call below finds none and carries the move out.
  user->RenameRequestOurOwn.Store(e.Info.EntryUUID, root.Path("To\\new.txt"));
  ASSERT_TRUE(handleMoveEvent(Event(e, "To\\new.txt", "new.txt"), *user, std::string(kEventsTrace), log.Entry()).has_value());
  EXPECT_TRUE(There(root.Path("new.txt")));
  EXPECT_FALSE(There(root.Path("To\\new.txt")));
  // A later echo, the mark gone, moves it.
  ASSERT_TRUE(handleMoveEvent(Event(e, "To\\new.txt", "new.txt"), *user, std::string(kEventsTrace), log.Entry()).has_value());
  EXPECT_TRUE(There(root.Path("To\\new.txt")));
}

TEST_F(Events, AMoveOrRenameOfALinkMovesItsCollectionRoot) {
  const auto link = Entry("LINK", 19);
  Placeholder("L1", link);
  // The map must follow the folder, since delete-link and unshare events find the collection
  // through it. The key stays the same while the path goes from L1 to L2 and then to L3.
  user->CollUUIDToRoot.Store(link.Info.LinkedCollUUID, root.Path("L1"));
  ASSERT_TRUE(handleMoveEvent(Event(link, "L2", "L1"), *user, std::string(kEventsTrace), log.Entry()).has_value());
  EXPECT_EQ(user->CollUUIDToRoot.Load(link.Info.LinkedCollUUID), root.Path("L2"));
  ASSERT_TRUE(handleRenameEvent(root.Path("L3"), Event(link, "L3", "L2"), *user, std::string(kEventsTrace), log.Entry())
                  .has_value());
  EXPECT_EQ(user->CollUUIDToRoot.Load(link.Info.LinkedCollUUID), root.Path("L3"));
  EXPECT_TRUE(There(root.Path("L3")));
}

TEST_F(Events, AMoveIntoAFolderThatIsNotLocalBuildsItsFoldersFromTheDaemonsPath) {
  const auto inner = Entry("DIR", 21);
  auto file = Entry("FILE", 22);
  Placeholder("f.txt", file, 2);
  // The event now names Inner as parent, entry id 24, which has no folder on the disk. The handler
  // has to ask for the path that leads to it.
  file.Info.ParentUUID = inner.Info.EntryUUID;
  std::vector<std::string> asked;
  user->DriveFuncs.GetNodePathInfo = [&](const zx::Context&, const zx::uuid::Bytes& coll, const zx::uuid::Bytes& node,
                                         std::string_view, std::string_view uid) -> zx::Result<std::string> {
    // Keeps the arguments, so the test can tell that the path was asked for once, and for the
    // parent's id and not the file's.
    asked.push_back(zx::uuid::format(coll) + " " + zx::uuid::format(node) + " " + std::string(uid));
    auto b64 = [](const zx::uuid::Bytes& id) { return zx::base64::encode(bytesOf(id)); };
    const std::string zero = b64(zx::uuid::Bytes{});
    // Doubled braces are literal ones for fmt, and numbered fields repeat: field 1 fills both
    // maintainer and parent, field 4 both linked ids. Ids travel as base64 of their raw bytes. The
    // list starts with the default collection, as the path builder demands of its first node.
    return fmt::format(
        R"([{{"name":"defaultCollection","fsType":"DIR"}},)"
        R"({{"collUUID":"{0}","maintainerUUID":"{1}","parentUUID":"{1}","entryUUID":"{2}","fsType":"DIR",)"
        R"("version":"{3}","LastLocalFsUpdate":"2025-03-01T10:00:00Z","linkedCollUUID":"{4}",)"
        R"("linkedCollRootUUID":"{4}","name":"Inner","fileSize":0}}])",
        b64(inner.Info.CollUUID), b64(inner.Info.ParentUUID), b64(inner.Info.EntryUUID),
        zx::base64::encode(std::string(32, 'v')), zero);
  };
  auto moved = handleMoveEvent(Event(file, "Inner\\f.txt", "f.txt"), *user, std::string(kEventsTrace), log.Entry());
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], zx::uuid::format(file.Info.CollUUID) + " " + zx::uuid::format(inner.Info.EntryUUID) + " u1");
  EXPECT_EQ(Info(root.Path("Inner")).EntryInfo.Info.EntryUUID, inner.Info.EntryUUID);
  EXPECT_EQ(Info(root.Path("Inner\\f.txt")).EntryInfo.Info.ParentUUID, inner.Info.EntryUUID);
  EXPECT_FALSE(There(root.Path("f.txt")));
}

TEST_F(Events, PathNodesOfTheDaemonThatAreNotWellFormedAreRefused) {
  // In order: an object where a list is due, text that is not JSON, an id that is not base64, a
  // negative size, and a number as a name.
  for (const char* body : {"{}", "not json", R"([{"collUUID":"***"}])", R"([{"fileSize":-1}])", R"([{"name":5}])"}) {
    EXPECT_FALSE(decodePathNodes(body).has_value()) << body;
  }
  // An empty list is well formed, so decoding accepts it. It is buildPathPlaceholders that turns
  // it down.
  auto none = decodePathNodes("[]");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST_F(Events, ARenameRenamesOnDiskKeepsTheIdentityAndSkipsWhatIsGoneOrDone) {
  const auto e = Entry("FILE", 23);
  const std::string before = Placeholder("before.txt", e, 3);
  user->Trackers->PathToIsLocked->Store(before);
  const std::string after = root.Path("after.txt");
  auto renamed = handleRenameEvent(after, Event(e, "after.txt", "before.txt"), *user, std::string(kEventsTrace), log.Entry());
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_FALSE(There(before));
  EXPECT_EQ(Info(after).EntryInfo.Info.EntryUUID, e.Info.EntryUUID);
  EXPECT_EQ(Info(after).StandardInfo.InSyncState, cf::CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_TRUE(user->Trackers->PathToIsLocked->Has(after));
  // The same event again: the old path is gone, whatever its parent's state.
  user->DirStateTracker->Store(kConnectedRoot, TransferState::TransferDone);
  EXPECT_TRUE(handleRenameEvent(after, Event(e, "after.txt", "before.txt"), *user, std::string(kEventsTrace), log.Entry())
                  .has_value());
  EXPECT_TRUE(log.hook->Logged("[Cloud_Rename] Old path does not exist but parent dir is marked as done transferred"));
  EXPECT_TRUE(There(after));
}

// The server renames a file that holds a local edit it has not confirmed: an in-sync mark would
// pass the edit for synced, and it would never be sent.
TEST_F(Events, ARenameLeavesAnUnsentEditOutOfSyncForItsUpdateAndAnUpdateInFlightFollowsTheFile) {
  // Makes a local edit and dates it five seconds after the last update in the identity, so the
  // file is newer than what the server knows. Chtimes gets the time in nanoseconds since the
  // epoch.
  const auto editLater = [](const std::string& path, const EntryInfoRequest& e) {
    ASSERT_TRUE(fs::WriteFile(path, "an edit the server has not seen").has_value());
    const auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((e.Info.LastLocalFSUpdate + 5s).time_since_epoch());
    ASSERT_TRUE(fs::Chtimes(path, t.count(), t.count()).has_value());
  };
  // Empties the channel without waiting and gives each event as its path and trace. Since it
  // drains the channel, the second check below sees only the events of the second rename.
  const auto injected = [&] {
    std::vector<std::string> events;
    while (auto batch = user->ManualInjectChan.try_receive())
      for (const auto& e : *batch) events.push_back(e.Path + " " + e.Trace);
    return events;
  };

  const auto unsent = Entry("FILE", 24);
  const std::string before = Hydrated("edited.txt", "the synced bytes", unsent);
  editLater(before, unsent);
  const std::string after = root.Path("edited-renamed.txt");
  auto renamed = handleRenameEvent(after, Event(unsent, "edited-renamed.txt", "edited.txt"), *user,
                                   std::string(kEventsTrace), log.Entry());
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  // The rename succeeds, but the file has to stay out of sync. The event injected at the new path,
  // with the suffix on its trace, lets the edit be picked up under the new name.
  EXPECT_NE(Info(after).StandardInfo.InSyncState, cf::CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_EQ(injected(), std::vector<std::string>{after + " " + std::string(kEventsTrace) + "-after_server_rename"});

  // An update being sent follows the file, so that its confirmation is matched at the new name.
  const auto sending = Entry("FILE", 25);
  const std::string old = Hydrated("sending.txt", "the synced bytes", sending);
  editLater(old, sending);
  // The job is keyed by path, so it has to move to the new name with the file. No event may be
  // injected besides, or the same edit could be sent twice.
  user->OnGoingLocalWriteJob.Store(old, drivehttp::LocalWriteRequest{.Path = old});
  const std::string moved = root.Path("sending-renamed.txt");
  renamed = handleRenameEvent(moved, Event(sending, "sending-renamed.txt", "sending.txt"), *user,
                              std::string(kEventsTrace), log.Entry());
  ASSERT_TRUE(renamed.has_value()) << renamed.error().message();
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(old));
  EXPECT_TRUE(user->OnGoingLocalWriteJob.Load(moved));
  EXPECT_NE(Info(moved).StandardInfo.InSyncState, cf::CF_IN_SYNC_STATE_IN_SYNC);
  EXPECT_EQ(injected(), std::vector<std::string>{}) << "the update in flight sends it";
}

// ---- NODE_GRANT

::notification::Notification Grant(const zx::uuid::Bytes& coll, const EntryInfoRequest& node,
                                   std::vector<std::string> names, std::string lastUpdate) {
  ::notification::Notification n;
  n.set_type(::notification::Notification::NODE_GRANT);
  // The names form the path from the root, with or without a leading default collection. The time
  // is passed as text and the maintainer as it stands in the node, so a test can hand in values
  // that the handler must refuse.
  auto* e = n.add_node_grant_events();
  e->set_colluuid(bytesOf(coll));
  for (auto& name : names) e->add_path_nodes(std::move(name));
  e->set_parentuuid(bytesOf(node.Info.ParentUUID));
  e->set_entryuuid(bytesOf(node.Info.EntryUUID));
  e->set_maintaineruuid(bytesOf(node.Info.MaintainerUUID));
  e->set_version(std::string(node.Info.Version.begin(), node.Info.Version.end()));
  e->set_lastlocalfsupdate(std::move(lastUpdate));
  return n;
}

EntryInfoRequest AclNode(std::uint8_t seed) {
  // The node belongs to collection 20 and not to the user's 10, and it is its own maintainer: seed
  // 31 gives 34 for both ids. The handler refuses a node where the two differ.
  auto node = Events::Entry("DIR", seed, 20);
  node.Info.MaintainerUUID = node.Info.EntryUUID;
  return node;
}

TEST_F(Events, AGrantedNodeAppearsAsAFolderPlaceholderToBeRepopulated) {
  // The parent has to be local before the grant comes, or the handler skips the event.
  Placeholder("Shared", Entry("LINK", 30));
  const auto node = AclNode(31);
  zx::uuid::Bytes coll;
  coll.fill(20);
  handleNodeGrantEvents(Grant(coll, node, {"defaultCollection", "Shared", "Granted"}, "2025-03-01T10:00:00+02:00"),
                        *user, log.Entry());
  const std::string path = root.Path("Shared\\Granted");
  const auto info = Info(path);
  EXPECT_EQ(info.EntryInfo.DriveFSType, "DIR");
  EXPECT_EQ(info.EntryInfo.Info.EntryUUID, node.Info.EntryUUID);
  EXPECT_EQ(info.EntryInfo.Info.MaintainerUUID, node.Info.EntryUUID);
  EXPECT_EQ(info.EntryInfo.Info.LinkedCollUUID, zx::uuid::Bytes{});
  EXPECT_EQ(info.EntryInfo.Info.HasBeenCreatedOnServer, "1");
  // Ten o'clock at two hours ahead of UTC is eight o'clock UTC, so the offset must be applied and
  // not dropped.
  EXPECT_EQ(info.EntryInfo.Info.LastLocalFSUpdate, *zx::rfc3339::parse("2025-03-01T08:00:00Z"));
  // The grant makes only the folder itself. This state marks it so that its content is listed
  // anew.
  EXPECT_EQ(user->GetDirState(path).state, TransferState::NodeGrantRefresh);
}

TEST_F(Events, GrantsThatCannotOrNeedNotMakeAFolderCreateNothing) {
  Placeholder("Shared", Entry("LINK", 32));
  zx::uuid::Bytes coll;
  coll.fill(20);
  auto otherMaintainer = AclNode(33);
  // The node's entry id is 36, so a maintainer of 77 breaks the rule that the two are equal.
  otherMaintainer.Info.MaintainerUUID.fill(77);
  struct Case {
    const char* what;
    ::notification::Notification n;
    // The path that must not exist afterwards. The first case names the parent folder, which
    // proves that no part of the path was made.
    std::string path;
    std::string error;  // empty: a skip, not a failure
  };
  const std::vector<Case> cases = {
      {"parent not local", Grant(coll, AclNode(34), {"Missing", "Node"}, "2025-03-01T10:00:00Z"), "Missing", ""},
      {"default collection", Grant(user->UserInfo->DefaultCollUUID, AclNode(35), {"Shared", "Own"}, "2025-03-01T10:00:00Z"),
       "Shared\\Own", ""},
      {"maintainer differs", Grant(coll, otherMaintainer, {"Shared", "Odd"}, "2025-03-01T10:00:00Z"), "Shared\\Odd",
       "expected entryUUID to be equal to maintainerUUID for acl node"},
      {"no time", Grant(coll, AclNode(36), {"Shared", "Empty"}, ""), "Shared\\Empty", "failed to parse lastLocalFSUpdate"},
      {"no zone", Grant(coll, AclNode(37), {"Shared", "Zoneless"}, "2025-03-01T10:00:00"), "Shared\\Zoneless",
       "failed to parse lastLocalFSUpdate"},
      {"a name leaving the root", Grant(coll, AclNode(38), {"Shared", ".."}, "2025-03-01T10:00:00Z"), "Shared\\..\\..",
       "failed to build node grant path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a log of its own, since the count of failures below would otherwise include
    // those of earlier cases.
    cldapi::testing::RecordedLog caseLog;
    handleNodeGrantEvents(c.n, *user, caseLog.Entry());
    // The last path leads above the root to a folder that exists anyway, so that case is left out
    // here and judged by its error alone.
    EXPECT_FALSE(There(root.Path(c.path)) && c.path != "Shared\\..\\..");
    auto failures = caseLog.hook->Records("Error handling node grant event");
    if (c.error.empty()) {
      EXPECT_TRUE(failures.empty());
    } else {
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_NE(LoggedError(failures[0]).find(c.error), std::string::npos) << LoggedError(failures[0]);
    }
  }
}

TEST_F(Events, AGrantOfAnExistingFolderMarksEveryPlaceholderFolderBelowAndLeavesPlainFoldersAlone) {
  Placeholder("Shared", Entry("LINK", 40));
  const auto node = AclNode(41);
  // The grant names a folder that is already there, so it is marked and not created, along with
  // the placeholder folders under it.
  Placeholder("Shared\\Node", node);
  Placeholder("Shared\\Node\\A", Entry("DIR", 42, 20));
  Placeholder("Shared\\Node\\A\\Deep", Entry("DIR", 43, 20));
  Placeholder("Shared\\Node\\A\\f.txt", Entry("FILE", 44, 20), 1);
  // Neither of these folders has an identity, so neither is marked. Shared lies above the granted
  // node and keeps its state too.
  ASSERT_TRUE(fs::Mkdir(root.Path("Shared\\Node\\Plain")));
  ASSERT_TRUE(fs::Mkdir(root.Path("Shared\\Node\\Plain\\Inside")));
  zx::uuid::Bytes coll;
  coll.fill(20);
  handleNodeGrantEvents(Grant(coll, node, {"Shared", "Node"}, "2025-03-01T10:00:00Z"), *user, log.Entry());
  for (const char* marked : {"Shared\\Node", "Shared\\Node\\A", "Shared\\Node\\A\\Deep"}) {
    EXPECT_EQ(user->GetDirState(root.Path(marked)).state, TransferState::NodeGrantRefresh) << marked;
  }
  for (const char* left : {"Shared\\Node\\Plain", "Shared\\Node\\Plain\\Inside", "Shared"}) {
    EXPECT_EQ(user->GetDirState(root.Path(left)).state, TransferState::Undefined) << left;
  }
  EXPECT_TRUE(log.hook->Logged("[Permission Update] Path is not a placeholder, skipping"));
}

// ---- the notification rows

TEST_F(Events, TheDispatchHandsLinkDeletesUnsharesAndGrantsToTheirHandlers) {
  const auto link = Entry("LINK", 50);
  const std::string linkPath = Placeholder("Shared", link);
  user->CollUUIDToRoot.Store(link.Info.LinkedCollUUID, linkPath);
  const auto node = AclNode(51);
  Placeholder("Shared\\Node", node);
  zx::uuid::Bytes coll;
  coll.fill(20);

  // The messages go in as serialized bytes, so this covers the decoding and the choice of handler
  // by type. The order matters: the link delete removes Shared, on which the other two events
  // depend, so it comes last.
  auto grant = Grant(coll, AclNode(52), {"Shared", "New"}, "2025-03-01T10:00:00Z");
  ASSERT_TRUE(handleNotification(grant.SerializeAsString(), *user, log.Entry()).has_value());
  EXPECT_TRUE(There(root.Path("Shared\\New")));

  auto unshare = Unshare(link.Info.LinkedCollUUID, node.Info.EntryUUID);
  ASSERT_TRUE(handleNotification(unshare.SerializeAsString(), *user, log.Entry()).has_value());
  EXPECT_FALSE(There(root.Path("Shared\\Node")));

  ASSERT_TRUE(handleNotification(DeleteLink(link.Info.LinkedCollUUID).SerializeAsString(), *user, log.Entry())
                  .has_value());
  EXPECT_FALSE(There(linkPath));
}

}  // namespace
}  // namespace zx::skyfold::notification
