// The CREATE, UPDATE_SHARE and UPDATE_FILE handlers on a connected stand-in root.

#include <gtest/gtest.h>

#include <thread>

#include "common/test_wait.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/file.hpp"
#include "proto/notification.pb.h"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/placeholder/test_hydrated.hpp"
#include "provider/drive_interface/callback/open_close.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/notification/create.hpp"
#include "provider/drive_interface/notification/update.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/open.hpp"
#include "provider/usercontext/trackers.hpp"
#include "provider/drive_interface/notification/test_user.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {
namespace {

namespace cf = platform::cfapi;
namespace fs = platform::fs;
namespace win32 = platform::win32;
using cldapi::EntryInfoRequest;
using cldapi::testing::kConnectedRoot;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture for each test, so the root, the log, the trackers and the list
// of completions start afresh. A test feeds an event to a handler and then reads the outcome from
// the placeholder on disk, the user's trackers, the recorded log and the inject channel.
class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    usercontext::NewUserContextArgs args = testing::UserArgs(kConnectedRoot);
    // Matches the default collection number of Entry, so an entry belongs to the user's own
    // collection unless a test passes another number. The tests on sharing marks depend on that
    // difference.
    args.UserInfo->DefaultCollUUID.fill(10);
    user = usercontext::NewUserContext(std::move(args));
  }

  // The same seed gives the same identity all through a test, its time included: a file's time
  // tells two entries apart, so a clock read per call would differ across a second's turn.
  EntryInfoRequest Entry(std::string kind, std::uint8_t seed, std::uint8_t coll = 10) const {
    EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID.fill(coll);
    // The offsets keep the ids within one entry apart, and the same field differs between seeds.
    // Different fields of nearby seeds may still be equal: the entry id of seed 1 and the parent
    // id of seed 3 are both filled with 4.
    e.Info.ParentUUID.fill(seed + 1);
    e.Info.MaintainerUUID.fill(seed + 2);
    e.Info.EntryUUID.fill(seed + 3);
    e.Info.LinkedCollUUID.fill(seed + 4);
    e.Info.RootDirUUID.fill(seed + 5);
    e.Info.LastLocalFSUpdate = lastSaved;
    e.Info.Version.assign(32, seed + 6);
    // Entries count as confirmed by the server by default; a test of a purely local entry sets
    // this to "0" itself.
    e.Info.HasBeenCreatedOnServer = "1";
    return e;
  }

  // Splits at the last backslash: "Project\Sub\b.txt" gives the folder Project\Sub below the root
  // and the name b.txt, while a name without a backslash lies in the root itself. The parent id
  // still comes from the seed, not from the folder, so the two need not agree.
  static ProcessedEvent Event(const EntryInfoRequest& e, const std::string& rel, std::uint64_t size = 0) {
    ProcessedEvent p;
    p.EntryInfo = e;
    const auto slash = rel.rfind('\\');
    p.baseNewDirPath = slash == std::string::npos ? kConnectedRoot : kConnectedRoot + "\\" + rel.substr(0, slash);
    p.relativeName = slash == std::string::npos ? rel : rel.substr(slash + 1);
    p.fileSize = size;
    return p;
  }

  // Mind the order of the flags: reader, writer, viewer. Reader alone stands for read-only in
  // these tests, reader with viewer for view-only.
  static std::shared_ptr<::notification::ACLNodeInfo> Acl(bool reader, bool writer, bool viewer) {
    auto acl = std::make_shared<::notification::ACLNodeInfo>();
    acl->set_reader(reader);
    acl->set_writer(writer);
    acl->set_viewer(viewer);
    return acl;
  }

  // Puts an entry on disk without running a notification handler, as the starting state of a test.
  // Folders have to be made before what lies in them. The size is the one the file reports; no
  // content is supplied.
  std::string Placeholder(const std::string& rel, const EntryInfoRequest& e, std::int64_t size = 0) {
    const ProcessedEvent p = Event(e, rel);
    auto made = placeholder::CreateAPlaceholder(p.baseNewDirPath, {e, p.relativeName, 0, size}, log.Entry());
    // GoogleTest evaluates the streamed message only when the check fails, so error() is not
    // called on a success.
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return root.Path(rel);
  }

  // Unlike Placeholder, leaves the content on disk, which lets a test tell from OnDiskDataSize
  // whether a handler dehydrated the file.
  std::string Hydrated(const std::string& rel, const std::string& content, const EntryInfoRequest& e) {
    const std::string path = root.Path(rel);
    placeholder::testing::MakeHydrated(path, content, e);
    return path;
  }

  // A failed read is recorded as a test failure and yields an empty value, so the caller can go on
  // comparing fields instead of reading a result that is not there.
  static placeholder::StandardAndEntryInfo Info(const std::string& path) {
    auto info = placeholder::InfoFromPath(path);
    EXPECT_TRUE(info.has_value()) << path << ": " << info.error().message();
    return info.value_or(placeholder::StandardAndEntryInfo{});
  }

  // Hands the handler the recording completion below, so a test sees which file would have gone on
  // to the open handling, and with what identity.
  zx::Status Create(const ProcessedEvent& p) {
    return handleCreateEvent(*user, p, p.FullPath(), "notification-abc123", log.Entry(), openCompletion);
  }
  // Just the test of the sixty-second wait passes its own clock. With the system clock, an update
  // that meets a held lock waits in real time.
  zx::Status Update(const ProcessedEvent& p, zx::Clock& clock = zx::Clock::system()) {
    return handleUpdateEvent(p, *user, "notification-abc123", log.Entry(), user->Trackers->FileUpdateTracker, clock);
  }

  // The traces of the local changes handed to the pipeline, in order.
  std::vector<std::string> Injected() {
    std::vector<std::string> traces;
    // Drains the channel without blocking, so each call returns only what arrived since the one
    // before. A test that calls it twice can therefore check the second step on its own.
    while (auto batch = user->ManualInjectChan.try_receive()) {
      for (const auto& e : *batch) {
        EXPECT_EQ(e.Action, watcher::Op::Update);
        EXPECT_TRUE(e.IsOfInterest);
        traces.push_back(e.Path + " " + e.Trace);
      }
    }
    return traces;
  }

  // Cut to whole seconds because the identity stores no finer time; otherwise a value read back
  // would not equal the one written. Thirty hours back leaves room for the two hours that Newer
  // adds, so the later time is still in the past.
  const Clock::time_point lastSaved = std::chrono::floor<std::chrono::seconds>(Clock::now()) - 30h;
  // Members are destroyed in reverse order, so the fixture lets go of the user before the log and
  // the root that the user's path refers to.
  cldapi::testing::ConnectedRoot root;
  cldapi::testing::RecordedLog log;
  std::shared_ptr<usercontext::UserContext> user;
  std::vector<std::string> completions;
  OpenFileCompletionFunc openCompletion = [this](const std::string& path, UserContext&, const std::string&,
                                                 const std::string& source, const zx::log::Entry&,
                                                 const EntryInfoRequest& e) -> zx::Status {
    // The created flag is part of the record to show that the completion gets the confirmed
    // identity: a local save ends in "1" here although it began as "0".
    completions.push_back(path + " " + source + " " + e.Info.HasBeenCreatedOnServer);
    return {};
  };
};

TEST_F(Handlers, ACreatedFileOfTheDefaultCollectionIsADehydratedPlaceholderOfItsSizeInSyncAndNotShared) {
  user->Trackers->PathToIsShared->Store(root.Path("report.pdf"));  // a stale mark from an earlier entry
  ASSERT_TRUE(Create(Event(Entry("FILE", 1), "report.pdf", 4096)).has_value());
  const std::string path = root.Path("report.pdf");
  auto state = placeholder::StateAndInfoFromPath(path);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->IsPlaceholderInSync);
  // Nothing is stored locally while the file reports 4096 bytes: the size comes from the event,
  // the content has not been fetched.
  EXPECT_EQ(state->StandardInfo.OnDiskDataSize, 0);
  EXPECT_EQ(state->EntryInfo.Info.HasBeenCreatedOnServer, "1");
  EXPECT_EQ(state->EntryInfo.Info.EntryUUID, Entry("FILE", 1).Info.EntryUUID);
  EXPECT_EQ(fs::Stat(path)->size, 4096u);
  EXPECT_FALSE(user->Trackers->PathToIsShared->Has(path));
  EXPECT_TRUE(log.hook->Logged("[NOTIFICATION] created a placeholder"));
  EXPECT_TRUE(Injected().empty());
}

// Collection 20 is not the user's default 10, which is what makes the folder shared here.
TEST_F(Handlers, ACreatedViewOnlyFolderOfAnotherCollectionIsSharedAndClosedToAddsAndDeletes) {
  auto p = Event(Entry("DIR", 2, /*coll=*/20), "Team");
  p.ACLNodeInfo = Acl(true, false, true);
  ASSERT_TRUE(Create(p).has_value());
  const std::string path = root.Path("Team");
  auto& t = *user->Trackers;
  EXPECT_TRUE(t.PathToIsShared->Has(path));
  EXPECT_TRUE(t.PathToIsViewOnly->Has(path));
  // Reader without writer would mean read-only, as in the test of the file without write right.
  // The viewer flag turns it into view-only instead, and the two marks exclude each other.
  EXPECT_FALSE(t.PathToIsReadOnly->Has(path));
  EXPECT_TRUE(t.PreventAddACLTracker->Has(path));
  EXPECT_TRUE(t.BlockFolderDelete.Has(path));
}

// The link itself lies in the default collection, yet it is marked shared: its kind decides, not
// its collection.
TEST_F(Handlers, ACreatedLinkIsSharedAndNamesWhereItsCollectionIsShown) {
  const auto link = Entry("LINK", 3);
  ASSERT_TRUE(Create(Event(link, "Shared")).has_value());
  EXPECT_TRUE(user->Trackers->PathToIsShared->Has(root.Path("Shared")));
  // Keyed by the linked collection, filled with 3 + 4 = 7, and not by collection 10 in which the
  // link lies.
  EXPECT_EQ(user->CollUUIDToRoot.Load(link.Info.LinkedCollUUID), root.Path("Shared"));
}

// Differs from the view-only case in the viewer flag alone; for a file, the lack of the write
// right also has to block writes.
TEST_F(Handlers, ACreatedFileWithoutWriteRightIsReadOnlyAndWriteBlocked) {
  auto p = Event(Entry("FILE", 4, 20), "notes.txt", 5);
  p.ACLNodeInfo = Acl(true, false, false);
  ASSERT_TRUE(Create(p).has_value());
  EXPECT_TRUE(user->Trackers->PathToIsReadOnly->Has(root.Path("notes.txt")));
  EXPECT_TRUE(user->Trackers->IsWriteBlocked(root.Path("notes.txt")));
  EXPECT_TRUE(log.hook->Logged("[Callback] no write access to the file"));
}

TEST_F(Handlers, AnEntryCreatedUnderAPinnedFolderIsPinnedAndHandedOnToBeFetched) {
  // The folder has to exist and be pinned before the create event, since the new file takes its
  // pin state from the parent at that moment.
  const std::string folder = Placeholder("Offline", Entry("DIR", 5));
  ASSERT_TRUE(placeholder::SetPinStateFromPath(folder, cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE).has_value());
  ASSERT_TRUE(Create(Event(Entry("FILE", 6), "Offline\\plan.txt", 10)).has_value());
  EXPECT_EQ(Info(root.Path("Offline\\plan.txt")).StandardInfo.PinState, cf::CF_PIN_STATE_PINNED);
  // The suffix added to the event's trace names the reason for the hand-over, so the log can tell
  // this path from an echo of a local save.
  EXPECT_EQ(Injected(), std::vector<std::string>{root.Path("Offline\\plan.txt") +
                                                 " notification-abc123-create_under_pinned_dir"});
}

TEST_F(Handlers, TheCreateEchoOfALocalSaveConfirmsItOnceAndHandsTheFileToTheOpenHandling) {
  auto local = Entry("FILE", 7);
  // Everything but this flag equals the server's event, ids, version and time alike, so the event
  // is taken as the echo of this file and not as a clash.
  local.Info.HasBeenCreatedOnServer = "0";
  const std::string path = Hydrated("draft.docx", "words", local);
  // Represents a save whose create request is still under way. The echo must remove it, or the
  // file would go on looking like an unfinished create.
  user->OnGoingLocalCreateJob.Store(path, drivehttp::LocalCreateRequest{});

  auto echoed = Create(Event(Entry("FILE", 7), "draft.docx", 5));
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message();
  EXPECT_EQ(Info(path).EntryInfo.Info.HasBeenCreatedOnServer, "1");
  EXPECT_FALSE(user->OnGoingLocalCreateJob.Load(path).has_value());
  EXPECT_EQ(Injected(), std::vector<std::string>{path + " notification-abc123-after_create_notification"});
  EXPECT_EQ(completions, std::vector<std::string>{path + " notification_save_as 1"});

  // The first echo set the flag to "1" and removed the job, so the same event now meets a
  // confirmed entry and fails. The channel was drained above, so finding it empty below shows that
  // the repeat handed nothing on.
  auto twice = Create(Event(Entry("FILE", 7), "draft.docx", 5));
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().message().find("notification to create a node that already exists"), std::string::npos);
  EXPECT_TRUE(Injected().empty());
}

TEST_F(Handlers, TheCreateEchoOfALocalFolderMarksItInSyncWithoutHandingItOn) {
  auto local = Entry("DIR", 8);
  local.Info.HasBeenCreatedOnServer = "0";
  const std::string path = Placeholder("New folder", local);
  // Cleared first so that the check below proves something: a placeholder already in sync would
  // pass even if the handler left it alone.
  ASSERT_TRUE(placeholder::markSyncStateFromPath(path, cf::CF_IN_SYNC_STATE_NOT_IN_SYNC).has_value());
  ASSERT_TRUE(Create(Event(Entry("DIR", 8), "New folder")).has_value());
  auto state = placeholder::StateAndInfoFromPath(path);
  EXPECT_TRUE(state->IsPlaceholderInSync);
  EXPECT_EQ(state->EntryInfo.Info.HasBeenCreatedOnServer, "1");
  // Files go on to a re-check and to the open handling after their echo; a folder has no content
  // to send or open, so both lists stay empty.
  EXPECT_TRUE(Injected().empty());
  EXPECT_TRUE(completions.empty());
}

TEST_F(Handlers, ACreateForAPlainFileOrADifferentEntryLeavesTheItemAsItIs) {
  ASSERT_TRUE(fs::WriteFile(root.Path("mine.txt"), "local").has_value());
  auto plain = Create(Event(Entry("FILE", 9), "mine.txt", 5));
  ASSERT_FALSE(plain.has_value());
  EXPECT_NE(plain.error().message().find("Notification: already exist but not a placeholder"), std::string::npos)
      << plain.error().message();

  auto local = Entry("FILE", 10);
  local.Info.HasBeenCreatedOnServer = "0";
  const std::string path = Placeholder("other.txt", local);
  // Copied from the local entry so that just the entry id and the version differ, which makes the
  // error text predictable.
  auto server = local;
  server.Info.EntryUUID.fill(99);
  server.Info.Version.assign(32, 98);
  auto mismatch = Create(Event(server, "other.txt"));
  ASSERT_FALSE(mismatch.has_value());
  const std::string text = mismatch.error().message();
  EXPECT_NE(text.find("checkMatchEntryInfo"), std::string::npos) << text;
  // Both differing fields have to appear in one message, so the comparison must not stop at the
  // first mismatch.
  EXPECT_NE(text.find("EntryUUID"), std::string::npos) << text;
  EXPECT_NE(text.find("Version"), std::string::npos) << text;
  // Still "0": a mismatch must be found before the confirmation is written, or a foreign entry
  // would confirm the local one.
  EXPECT_EQ(Info(path).EntryInfo.Info.HasBeenCreatedOnServer, "0");
}

TEST_F(Handlers, AShareMovesTheLinkAndEveryIdentityBelowItIntoTheLinkedCollection) {
  const auto before = Entry("DIR", 11);
  Placeholder("Project", before);
  Placeholder("Project\\a.txt", Entry("FILE", 12), 1);
  Placeholder("Project\\Sub", Entry("DIR", 13));
  Placeholder("Project\\Sub\\b.txt", Entry("FILE", 14), 2);
  // Seed 15 fills the linked collection with 19 and the root directory with 20. The link keeps its
  // own collection 30, while the entries below it take 19 as their collection and 20 as their
  // maintainer.
  auto link = Entry("LINK", 15, 30);
  ASSERT_TRUE(handleShareEvent(Event(link, "Project"), log.Entry()).has_value());

  EXPECT_EQ(Info(root.Path("Project")).EntryInfo.DriveFSType, "LINK");
  EXPECT_EQ(Info(root.Path("Project")).EntryInfo.Info.CollUUID, link.Info.CollUUID);
  // Covers a direct child, a subfolder and a file inside it, so a walk that stops at the first
  // level fails. The entry id and version must survive, as only the place of the entry changes.
  // Asking Entry for a "FILE" is fine for the subfolder too, because the kind does not affect the
  // fields compared.
  for (const auto& [rel, seed] : {std::pair{"Project\\a.txt", 12}, {"Project\\Sub", 13}, {"Project\\Sub\\b.txt", 14}}) {
    const auto got = Info(root.Path(rel)).EntryInfo;
    EXPECT_EQ(got.Info.CollUUID, link.Info.LinkedCollUUID) << rel;
    EXPECT_EQ(got.Info.MaintainerUUID, link.Info.RootDirUUID) << rel;
    EXPECT_EQ(got.Info.EntryUUID, Entry("FILE", seed).Info.EntryUUID) << rel;
    EXPECT_EQ(got.Info.Version, Entry("FILE", seed).Info.Version) << rel;
  }
  // Three, not four: the link's own change is not logged as one of the entries below it.
  EXPECT_EQ(log.hook->Records("[Notification] Updated identity for placeholder").size(), 3u);
}

TEST_F(Handlers, AShareWalkStopsAtAnItemThatIsNoPlaceholderKeepingWhatItUpdated) {
  Placeholder("Box", Entry("DIR", 16));
  Placeholder("Box\\a.txt", Entry("FILE", 17), 1);
  // By name this plain file comes between a.txt and c.txt, so the walk has handled one neighbour
  // when it fails and has yet to reach the other.
  ASSERT_TRUE(fs::WriteFile(root.Path("Box\\b.txt"), "plain").has_value());
  Placeholder("Box\\c.txt", Entry("FILE", 18), 1);
  auto link = Entry("LINK", 19, 30);
  auto walked = handleShareEvent(Event(link, "Box"), log.Entry());
  ASSERT_FALSE(walked.has_value());
  EXPECT_TRUE(walked.error().message().starts_with("failed to walk path: " + root.Path("Box") +
                                                   ": filepath.WalkDir failed: failed to get entry info for: " +
                                                   root.Path("Box\\b.txt")))
      << walked.error().message();
  // The walk does not roll back: a.txt keeps the linked collection, 19 + 4 = 23, while c.txt below
  // still has 10. A caller that gets the error must expect a folder updated in part.
  EXPECT_EQ(Info(root.Path("Box\\a.txt")).EntryInfo.Info.CollUUID, link.Info.LinkedCollUUID);
  EXPECT_EQ(Info(root.Path("Box\\c.txt")).EntryInfo.Info.CollUUID, Entry("FILE", 18).Info.CollUUID);
}

// UPDATE_FILE

class Updates : public Handlers {
 protected:
  // The server's next version of an entry: a new version, size and a later time.
  static ProcessedEvent Newer(const EntryInfoRequest& e, const std::string& rel, std::uint64_t size) {
    // Ids and the created flag are carried over, so a test that needs an unconfirmed entry sets
    // the flag on the entry it passes in. The version 0xEE equals no seed + 6 used in these tests,
    // hence it always counts as new.
    auto next = e;
    next.Info.Version.assign(32, 0xEE);
    next.Info.LastLocalFSUpdate = e.Info.LastLocalFSUpdate + 2h;
    return Event(next, rel, size);
  }
  // Dropping the part below a second brings the file's time to the precision of the identity.
  static std::int64_t MtimeSeconds(const std::string& path) { return fs::Stat(path)->mtime_ns / 1'000'000'000; }
  static std::int64_t Seconds(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }
  // Compares the size the file reports, not the bytes on disk, so it holds for a dehydrated file
  // too. Whether content is still there has to be checked separately through OnDiskDataSize.
  void ExpectIdentity(const std::string& path, const ProcessedEvent& p) {
    const auto got = Info(path).EntryInfo;
    EXPECT_EQ(got.Info.Version, p.EntryInfo.Info.Version);
    EXPECT_EQ(got.Info.LastLocalFSUpdate, p.EntryInfo.Info.LastLocalFSUpdate);
    EXPECT_EQ(fs::Stat(path)->size, p.fileSize);
  }
};

TEST_F(Updates, TheSameVersionAndTimeWriteTheIdentityAgainWithoutDehydrating) {
  const auto e = Entry("FILE", 30);
  const std::string path = Hydrated("same.txt", "abc", e);
  ASSERT_TRUE(Update(Event(e, "same.txt", 3)).has_value());
  // All three bytes of "abc" are still on disk: with nothing new to fetch, dropping the content
  // would only force a needless download.
  EXPECT_EQ(Info(path).StandardInfo.OnDiskDataSize, 3);
  ExpectIdentity(path, Event(e, "same.txt", 3));
}

TEST_F(Updates, ANewVersionDehydratesAHydratedFileAndWritesSizeTimeAndVersionAndFileTimes) {
  const auto e = Entry("FILE", 31);
  const std::string path = Hydrated("doc.txt", "old content", e);
  const auto p = Newer(e, "doc.txt", 42);
  ASSERT_TRUE(Update(p).has_value());
  const auto info = Info(path);
  EXPECT_EQ(info.StandardInfo.OnDiskDataSize, 0);
  EXPECT_NE(info.StandardInfo.PinState, cf::CF_PIN_STATE_PINNED);
  ExpectIdentity(path, p);
  // The file time has to be that of the server's version, 28 hours back, and not the moment at
  // which the update was applied.
  EXPECT_EQ(MtimeSeconds(path), Seconds(p.EntryInfo.Info.LastLocalFSUpdate));
  EXPECT_FALSE(log.hook->Logged("[Placeholder] Rehydrating pinned file"));
}

TEST_F(Updates, APinnedFileIsUnpinnedForTheDehydrationAndPinnedAgain) {
  const auto e = Entry("FILE", 32);
  const std::string path = Hydrated("kept.txt", "old", e);
  ASSERT_TRUE(placeholder::SetPinStateFromPath(path, cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE).has_value());
  const auto p = Newer(e, "kept.txt", 7);
  ASSERT_TRUE(Update(p).has_value());
  const auto info = Info(path);
  // The end state is pinned with no data on disk, since nothing fetches the content in this test.
  // It looks the same whether or not the pin was lifted in between, so the two log messages
  // checked below are what prove the detour.
  EXPECT_EQ(info.StandardInfo.PinState, cf::CF_PIN_STATE_PINNED);
  EXPECT_EQ(info.StandardInfo.OnDiskDataSize, 0);
  ExpectIdentity(path, p);
  EXPECT_TRUE(log.hook->Logged("[Placeholder] Dehydrating pinned file, setting pin state to unspecified temporarily"));
  EXPECT_TRUE(log.hook->Logged("[Placeholder] Rehydrating pinned file, setting pin state back to pinned"));
}

TEST_F(Updates, APinnedFileWhoseIdentityUpdateFailsIsPinnedAgain) {
  const auto e = Entry("FILE", 33);
  const std::string path = Hydrated("broken.txt", "old", e);
  ASSERT_TRUE(placeholder::SetPinStateFromPath(path, cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE).has_value());
  auto p = Newer(e, "broken.txt", 7);
  // Makes the update fail late, at writing the identity, when the pin has already been lifted for
  // the dehydration.
  p.EntryInfo.Info.Version.resize(31);  // no identity can carry it
  auto failed = Update(p);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("UpdateMetaDataFromPath")) << failed.error().message();
  const auto info = Info(path);
  // The pin must come back on the failing path as well; otherwise one failed update would quietly
  // end the user's wish to keep the file offline.
  EXPECT_EQ(info.StandardInfo.PinState, cf::CF_PIN_STATE_PINNED);
  EXPECT_EQ(info.EntryInfo.Info.Version, e.Info.Version);
}

TEST_F(Updates, AFileHeldOpenParksTheUpdateWhichItsCloseApplies) {
  const auto e = Entry("FILE", 34);
  const std::string path = Hydrated("open.xlsx", "old", e);
  ASSERT_TRUE(placeholder::SetPinStateFromPath(path, cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE).has_value());
  int editor = 0;
  ASSERT_EQ(cf::driver::Open(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, &editor), 0);
  // Taken by reference, since this has to be the very tracker that Update passes to the handler.
  auto& tracker = user->Trackers->FileUpdateTracker;

  const auto first = Newer(e, "open.xlsx", 10);
  // Returns success although nothing was applied: parking the update counts as handling the event.
  ASSERT_TRUE(Update(first).has_value());
  auto second = Newer(e, "open.xlsx", 20);
  second.EntryInfo.Info.Version.assign(32, 0xDD);
  // A second update for the same path replaces the parked one, so just the newest state, 20 bytes
  // and version 0xDD, is applied at the close. The single "Deleted previous" record checked below
  // belongs to this step.
  ASSERT_TRUE(Update(second).has_value());
  EXPECT_TRUE(log.hook->Logged("[Notification] File is locked by another process. Adding to fileUpdateTracker"));
  EXPECT_EQ(log.hook->Records("[Notification] Deleted previous file update job").size(), 1u);
  auto parked = tracker.Tracker->Load(path);
  ASSERT_TRUE(parked.has_value());
  EXPECT_EQ(parked->NewFileSize, 20u);
  EXPECT_EQ(parked->Version, second.EntryInfo.Info.Version);
  EXPECT_EQ(parked->LastModificationTime, second.EntryInfo.Info.LastLocalFSUpdate);
  auto info = Info(path);
  EXPECT_EQ(info.EntryInfo.Info.Version, e.Info.Version);
  // The pin was lifted to try the dehydration, so the refusal has to put it back before the job is
  // parked.
  EXPECT_EQ(info.StandardInfo.PinState, cf::CF_PIN_STATE_PINNED);

  ASSERT_EQ(cf::driver::Close(editor), 0);
  // Closing the handle applies nothing by itself in these tests; the close handling is called by
  // hand.
  ASSERT_TRUE(callback::handleFileUpdateJob(path, *user, log.Entry()).has_value());
  ExpectIdentity(path, second);
  info = Info(path);
  EXPECT_EQ(info.StandardInfo.OnDiskDataSize, 0);
  EXPECT_EQ(info.StandardInfo.PinState, cf::CF_PIN_STATE_PINNED);
  EXPECT_FALSE(tracker.HasJob(path));
  // The lock must go together with the job, because a later update of this path waits while it is
  // held.
  EXPECT_FALSE(tracker.HasLock(path));
}

// Reopened by the time its close is handled: the parked update waits for the next close, and
// its lock is free for the updates that come meanwhile.
TEST_F(Updates, AFileBusyAgainAtItsCloseKeepsTheParkedUpdateForTheNextClose) {
  auto& tracker = user->Trackers->FileUpdateTracker;
  const auto e = Entry("FILE", 40);
  const std::string path = Hydrated("again.docx", "old", e);
  int editor = 0;
  ASSERT_EQ(cf::driver::Open(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, &editor), 0);
  const auto next = Newer(e, "again.docx", 10);
  ASSERT_TRUE(Update(next).has_value());
  ASSERT_TRUE(tracker.HasJob(path));

  // Called while the editor still has the file open, as after a quick reopening. The refusal is no
  // error: the call succeeds, marks the file's record with NeedDehydrate and leaves the job in
  // place.
  ASSERT_TRUE(callback::handleFileUpdateJob(path, *user, log.Entry()).has_value());
  auto record = user->Trackers->FileEditing.Load(path);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->NeedDehydrate);
  EXPECT_TRUE(tracker.HasJob(path));
  EXPECT_FALSE(tracker.HasLock(path));
  EXPECT_FALSE(log.hook->Logged("[REMOTE_UPDATE_JOB] Successfully in monitior file close"));
  EXPECT_EQ(Info(path).EntryInfo.Info.Version, e.Info.Version);
  ASSERT_EQ(cf::driver::Close(editor), 0);

  ASSERT_TRUE(callback::handleFileUpdateJob(path, *user, log.Entry()).has_value());
  ExpectIdentity(path, next);
  EXPECT_FALSE(tracker.HasJob(path));
}

TEST_F(Updates, ACloseHandlingThatFailsReleasesTheUpdateLock) {
  auto& tracker = user->Trackers->FileUpdateTracker;
  const std::string path = root.Path("plain.txt");
  ASSERT_TRUE(fs::WriteFile(path, "no identity").has_value());
  // The job gets the handler past its first step, where it takes the lock; the plain file has no
  // identity, so the next step fails with the lock held.
  tracker.AddJob(path, {});
  auto failed = callback::handleFileUpdateJob(path, *user, log.Entry());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to InfoFromPath")) << failed.error().message();
  EXPECT_FALSE(tracker.HasLock(path)) << "the next update would wait out its time-out";
  // The job outlives the failure, so the update is not lost and a later close can try again.
  EXPECT_TRUE(tracker.HasJob(path));
}

// Only the two refusals of a held file park an update; a plain denial fails the event.
TEST_F(Updates, OnlyACloudFileDenialOrASharingViolationParksTheUpdate) {
  const auto e = Entry("FILE", 44);
  const std::string path = Hydrated("rule.txt", "old", e);
  const auto p = Newer(e, "rule.txt", 3);
  auto& tracker = user->Trackers->FileUpdateTracker;
  // The text decides, and case matters. The first entry shows that the phrase may follow a prefix;
  // the last differs from it by a small "a" at the start and is not parked.
  struct Case {
    const char* text;
    bool parked;
  } cases[] = {
      {"CfDehydratePlaceholder: Access to the cloud file is denied.", true},
      {"The process cannot access the file because it is being used by another process.", true},
      {"Access is denied.", false},
      {"access to the cloud file is denied.", false},
  };
  for (const auto& c : cases) {
    // Without this the third case would find the job parked by the second, and the check for no
    // job would fail for the wrong reason.
    tracker.Tracker->Delete(path);
    auto got = checkAccessDeniedError(path, zx::Error(c.text), "DehydrateFromPath", p, log.Entry(), tracker,
                                      *user->Trackers, "t");
    EXPECT_EQ(got.has_value(), c.parked) << c.text;
    EXPECT_EQ(tracker.HasJob(path), c.parked) << c.text;
    // An error that is not parked comes back with the operation's name in front, such as
    // "DehydrateFromPath: Access is denied." The test on got keeps error() from being read on a
    // success.
    if (!c.parked && !got) {
      EXPECT_EQ(got.error().message(), std::string("DehydrateFromPath: ") + c.text);
    }
  }
}

// A file held since before the start (or by a program whose opens are ignored) has no record:
// the refusal records it so that its close applies the parked update.
TEST_F(Updates, AnUpdateRefusedForAnUnrecordedFileWatchesItsClose) {
  const auto e = Entry("FILE", 42);
  const std::string path = Hydrated("held.txt", "old", e);
  int editor = 0;
  ASSERT_EQ(cf::driver::Open(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, &editor), 0);
  // A precondition: with a record already there, the test could not tell that the refusal made
  // one.
  ASSERT_FALSE(user->Trackers->FileEditing.Load(path).has_value());
  ASSERT_TRUE(Update(Newer(e, "held.txt", 6)).has_value());
  ASSERT_EQ(cf::driver::Close(editor), 0);
  auto record = user->Trackers->FileEditing.Load(path);
  ASSERT_TRUE(record.has_value());
  // The record carries the trace of the update, not of an open, so the later close can be followed
  // back to the notification that needed it.
  EXPECT_EQ(record->Trace, "notification-abc123");
  EXPECT_EQ(record->EntryInfo.Info.EntryUUID, e.Info.EntryUUID);
  EXPECT_TRUE(user->Trackers->FileUpdateTracker.HasJob(path));
}

// A dehydration waiting for the close that is refused again (the file was reopened) waits for
// the next close instead of being dropped.
TEST_F(Updates, ADehydrationRefusedAtTheCloseWaitsForTheNextClose) {
  const auto e = Entry("FILE", 43);
  const std::string path = Hydrated("reopened.txt", "old", e);
  usercontext::FileEditingInfo info{.FullPath = path, .EntryInfo = e, .UserID = "u1", .Trace = "t-close"};
  // Set by hand to mimic an earlier refusal, so the close handling has a dehydration to carry out.
  info.NeedDehydrate = true;
  user->Trackers->FileEditing.Store(path, info);
  int editor = 0;
  ASSERT_EQ(cf::driver::Open(path, win32::GENERIC_READ | win32::GENERIC_WRITE, 0, &editor), 0);
  ASSERT_TRUE(callback::handleFileClose(*user, log.Entry(), info).has_value());
  auto record = user->Trackers->FileEditing.Load(path);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->NeedDehydrate);
  ASSERT_EQ(cf::driver::Close(editor), 0);
  // The three bytes of "old" are still there, so the first attempt changed nothing on disk.
  EXPECT_EQ(Info(path).StandardInfo.OnDiskDataSize, 3);

  // Passes the record read back from the tracker, as a real second close would, which shows that
  // what was stored again is enough to finish the work.
  ASSERT_TRUE(callback::handleFileClose(*user, log.Entry(), *record).has_value());
  EXPECT_EQ(Info(path).StandardInfo.OnDiskDataSize, 0);
  // Once the dehydration succeeds the record has to go, or each later close would dehydrate the
  // file again.
  EXPECT_FALSE(user->Trackers->FileEditing.Load(path).has_value());
}

TEST_F(Updates, AnUpdateWaitsForTheCloseHandlingOfItsPathAtMostSixtySeconds) {
  const auto e = Entry("FILE", 36);
  const std::string path = Hydrated("wait.txt", "old", e);
  auto& tracker = user->Trackers->FileUpdateTracker;
  // Time moves only when the test advances it, so a minute's wait takes no real time and its limit
  // can be checked to the second.
  zx::ManualClock clock;
  // The order matters: one log spans both runs, so a time-out recorded first would still be there
  // when the released run expects none.
  for (bool released : {true, false}) {
    SCOPED_TRACE(released ? "released" : "timed out");
    tracker.AddJob(path, {});
    // Takes the job and its lock as the close handling does, and then holds them, so the update
    // below has something to wait for.
    ASSERT_TRUE(tracker.GetJobAndLockUpdate(tracker, path).has_value());
    std::atomic<bool> done{false};
    // Runs on its own thread because the call blocks. The flag is declared before the thread, so
    // the thread is joined before the flag it writes is destroyed, even if a check ends the test
    // early.
    std::jthread update([&] {
      EXPECT_TRUE(Update(Newer(e, "wait.txt", 5), clock).has_value());
      done = true;
    });
    // Waits until the update has set its timer. Advancing sooner would let the time pass before
    // the wait began, and the update would then stay blocked.
    clock.await_timers(1);
    EXPECT_TRUE(log.hook->Logged("[Notification] Waiting for close completion handler to finish"));
    clock.advance(59s);
    EXPECT_FALSE(done);
    if (released) {
      // Deleting the job releases the lock, which wakes the update at 59 seconds with no further
      // advance of the clock.
      ASSERT_TRUE(tracker.DeleteJob(path).has_value());
    } else {
      // The sixtieth second ends the wait although the lock is still held, and the update then
      // goes ahead: a stuck close handling must not block it for ever.
      clock.advance(1s);
    }
    update.join();
    EXPECT_EQ(log.hook->Logged("[Notification] Timed out waiting for close completion handler to finish"), !released);
    EXPECT_EQ(Info(path).EntryInfo.Info.Version, Newer(e, "wait.txt", 5).EntryInfo.Info.Version);
  }
}

TEST_F(Updates, AnUpdateOfAFileNotYetConfirmedOnTheServerIsSkipped) {
  auto e = Entry("FILE", 37);
  e.Info.HasBeenCreatedOnServer = "0";
  const std::string path = Hydrated("fresh.txt", "abc", e);
  // Skipping counts as success, so the caller sees no failure; the old version and the three bytes
  // on disk show that nothing was touched.
  ASSERT_TRUE(Update(Newer(e, "fresh.txt", 9)).has_value());
  EXPECT_TRUE(log.hook->Logged("[Notification] Placeholder has not been created on server yet, skipping update"));
  EXPECT_EQ(Info(path).EntryInfo.Info.Version, e.Info.Version);
  EXPECT_EQ(Info(path).StandardInfo.OnDiskDataSize, 3);
}

TEST_F(Updates, TheEchoOfAnOwnUploadOnlyConfirmsIt) {
  const auto e = Entry("FILE", 38);
  const std::string path = Hydrated("saved.txt", "new text", e);
  auto p = Newer(e, "saved.txt", 8);
  // An upload under way is recognised by the version it will produce. The echo carries the same
  // version, which tells it apart from a change made elsewhere.
  drivehttp::LocalWriteRequest write;
  std::copy(p.EntryInfo.Info.Version.begin(), p.EntryInfo.Info.Version.end(), write.NewVersion.begin());
  user->OnGoingLocalWriteJob.Store(path, write);

  // The first version is too short, the second has the right length but other bytes. Both must be
  // refused, so the comparison may neither ignore the length nor read past the shorter one.
  for (std::size_t length : {31u, 32u}) {
    auto wrong = p;
    wrong.EntryInfo.Info.Version.assign(length, 0x11);
    auto refused = Update(wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "version mismatch. Conflict handling not implemented yet");
  }
  // A refused event leaves the job in place, so the true echo can still confirm the upload in the
  // next step.
  EXPECT_TRUE(user->OnGoingLocalWriteJob.Load(path).has_value());

  ASSERT_TRUE(Update(p).has_value());
  const auto info = Info(path);
  EXPECT_EQ(info.StandardInfo.OnDiskDataSize, 8) << "nothing is dehydrated";
  EXPECT_EQ(info.EntryInfo.Info.Version, p.EntryInfo.Info.Version);
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(path).has_value());
  // The confirmed file is handed on once more, so a write made after the upload is noticed.
  EXPECT_EQ(Injected(), std::vector<std::string>{path + " notification-abc123-after_hard_fail"});
  EXPECT_TRUE(log.hook->Logged("[CLOUD] successfully updated file metadata from our local update"));
}

// The identity keeps whole seconds: a write made since the content was sent shows only in the
// file, which then stays out of sync for the re-check to send it.
TEST_F(Updates, TheEchoOfAnOwnCreateOrUploadMarksTheFileInSyncOnlyWhileItIsTheFileSent) {
  std::uint8_t seed = 50;
  for (bool create : {true, false}) {
    for (bool writtenSince : {false, true}) {
      const std::string name =
          std::string(create ? "created" : "uploaded") + (writtenSince ? "-rewritten.txt" : "-kept.txt");
      SCOPED_TRACE(name);
      // Raised before use, giving 60, 70, 80 and 90. Steps of ten exceed the largest offset in
      // Entry, so no id of one file turns up in another.
      auto local = Entry("FILE", seed += 10);
      if (create) local.Info.HasBeenCreatedOnServer = "0";
      const std::string path = Hydrated(name, "new text", local);
      ASSERT_TRUE(placeholder::markSyncStateFromPath(path, cf::CF_IN_SYNC_STATE_NOT_IN_SYNC).has_value())
          << "as the local write left it";
      // Taken before any later write, this is the state of the file whose content was sent; the
      // handler compares the file on disk with it.
      auto sent = fs::Stat(path);
      ASSERT_TRUE(sent);
      // A create is echoed with the same version and the flag at "1", an upload with a new version
      // and time, so each echo fits the job stored for it.
      const ProcessedEvent echo = create ? Event(Entry("FILE", seed), name, 8) : Newer(local, name, 8);
      if (create) {
        user->OnGoingLocalCreateJob.Store(path, drivehttp::LocalCreateRequest{.SentFile = *sent});
      } else {
        drivehttp::LocalWriteRequest write{.SentFile = *sent};
        std::copy(echo.EntryInfo.Info.Version.begin(), echo.EntryInfo.Info.Version.end(), write.NewVersion.begin());
        user->OnGoingLocalWriteJob.Store(path, write);
      }
      const std::string now = writtenSince ? "NEW TEXT, longer than the text sent" : "new text";
      if (writtenSince) {
        ASSERT_TRUE(fs::WriteFile(path, now).has_value());
        // Moves the time by a single nanosecond from that of the sent file, so a comparison in
        // whole seconds would take the two as equal.
        ASSERT_TRUE(fs::Chtimes(path, sent->mtime_ns + 1, sent->mtime_ns + 1).has_value()) << "in the same second";
      }
      auto confirmed = create ? Create(echo) : Update(echo);
      ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
      // Marking a rewritten file in sync would hide the later write, and it would never be sent.
      EXPECT_EQ(placeholder::StateAndInfoFromPath(path)->IsPlaceholderInSync, !writtenSince);
      // The echo says 8 bytes, the rewritten text is longer. Applying the echoed size would cut
      // off what the user has just written.
      EXPECT_EQ(fs::ReadFile(path).value_or("<unreadable>"), now) << "the server's size cuts nothing";
      EXPECT_EQ(Injected().size(), 1u) << "the re-check that sends a later write";
    }
  }
}

TEST_F(Updates, TheEchoOfAnUploadUnderTheNameTheServerRenamedAwayConfirmsTheSaveWhereItIsNow) {
  auto local = Entry("FILE", 45);
  const std::string path = Hydrated("renamed-here.txt", "new text", local);
  ASSERT_TRUE(placeholder::markSyncStateFromPath(path, cf::CF_IN_SYNC_STATE_NOT_IN_SYNC).has_value());
  auto sent = fs::Stat(path);
  ASSERT_TRUE(sent);
  // The save followed the server's rename; the drive client's echo names the file as it was sent.
  const ProcessedEvent echo = Newer(local, "uploaded-as.txt", 8);
  drivehttp::LocalWriteRequest write{.SentFile = *sent};
  std::copy(echo.EntryInfo.Info.Version.begin(), echo.EntryInfo.Info.Version.end(), write.NewVersion.begin());
  user->OnGoingLocalWriteJob.Store(path, write);
  auto confirmed = Update(echo);
  ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(path)) << "no save left in flight for ever";
  EXPECT_TRUE(placeholder::StateAndInfoFromPath(path)->IsPlaceholderInSync);
  EXPECT_EQ(fs::ReadFile(path).value_or("<unreadable>"), "new text");
}

TEST_F(Updates, TheEchoOfAnOwnUploadConvertsAFileReplacedByAPlainOneBack) {
  const std::string path = root.Path("replaced.txt");
  // Mimics a program that saves by putting a new file in place of the old one, which leaves a file
  // without any identity at this path.
  ASSERT_TRUE(fs::WriteFile(path, "plain").has_value());
  auto p = Newer(Entry("FILE", 39), "replaced.txt", 5);
  drivehttp::LocalWriteRequest write;
  std::copy(p.EntryInfo.Info.Version.begin(), p.EntryInfo.Info.Version.end(), write.NewVersion.begin());
  user->OnGoingLocalWriteJob.Store(path, write);
  ASSERT_TRUE(Update(p).has_value());
  EXPECT_TRUE(log.hook->Logged("[CLOUD] reconverting to placeholder"));
  // The file had no identity to keep, so the id read back can come from the event alone.
  EXPECT_EQ(Info(path).EntryInfo.Info.EntryUUID, p.EntryInfo.Info.EntryUUID);
  EXPECT_FALSE(user->OnGoingLocalWriteJob.Load(path).has_value());
}

}  // namespace
}  // namespace zx::skyfold::notification
