// Placeholder operations by path in a connected root of the cloud-files stand-in: what they read
// and change is read back through the platform itself.

#include "provider/drive_interface/placeholder/placeholder.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>

#include "platform/fs/fs.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/placeholder/test_hydrated.hpp"
#include "provider/drive_interface/placeholder/move_out.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/osutil/open.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/shellapi/notify.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::placeholder {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
namespace fs = platform::fs;
using cldapi::testing::kConnectedRoot;
using usercontext::TransferState;
using Clock = std::chrono::system_clock;

// gtest builds a new fixture object for each test, so the cache, ignore and folder-state entries
// that one test stores in the user or its trackers are not in the objects the next test gets.
class PlaceholderOps : public ::testing::Test {
 protected:
  // The root is connected before a user is made for it; when that fails, the ASSERT ends SetUp and
  // gtest skips the test body, so no test dereferences a null user or trackers.
  void SetUp() override {
    ASSERT_TRUE(root.Connect().has_value());
    usercontext::NewUserContextArgs args;
    args.UserInfo = std::make_shared<usercontext::UserInfo>();
    args.UserInfo->UserID = "u1";
    // The same byte that Entry() puts in CollUUID, so an entry from there lies in the user's
    // default collection until a test changes it.
    args.UserInfo->DefaultCollUUID.fill(10);
    // The user's sync root must be the connected one: the refusal to enable population on the root
    // and the shell's parent-folder notice are both checked against this path.
    args.UserInfo->SyncRootPath = kConnectedRoot;
    user = usercontext::NewUserContext(std::move(args));
    trackers = usercontext::NewUserTrackers(*user);
  }

  // An identity whose ids differ from one another by construction, so that a mixed-up field shows
  // up in a comparison. Seed 20 gives bytes of 21 for the parent, 22 for the maintainer, 23 for
  // the entry, 24 for the linked collection and 25 for the root directory, while the collection
  // stays 10.
  static EntryInfoRequest Entry(std::string kind, std::uint8_t seed) {
    EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID.fill(10);
    e.Info.ParentUUID.fill(seed + 1);
    e.Info.MaintainerUUID.fill(seed + 2);
    e.Info.EntryUUID.fill(seed + 3);
    e.Info.LinkedCollUUID.fill(seed + 4);
    e.Info.RootDirUUID.fill(seed + 5);
    // Whole seconds, so that the time can be compared for equality after a round trip through the
    // identity, and 30 hours back, so that it cannot be mistaken for a time taken from the clock
    // during the test.
    e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(Clock::now()) - std::chrono::hours(30);
    e.Info.Version.assign(32, seed + 6);
    e.Info.HasBeenCreatedOnServer = "1";
    return e;
  }

  // Creates directly under the root and returns the full path. A failed creation is recorded
  // without stopping the test, so the path comes back even when nothing exists there.
  std::string Create(const std::string& name, const EntryInfoRequest& e, std::int64_t size = 0) {
    auto created = CreateAPlaceholder(kConnectedRoot, {e, name, 0, size}, log.Entry());
    EXPECT_TRUE(created.has_value()) << created.error().message();
    return root.Path(name);
  }

  // A file whose content is all on disk, in sync, as a finished upload leaves it.
  std::string Hydrated(const std::string& name, const std::string& content, const EntryInfoRequest& e) {
    // The path is returned whatever the helper did; tests that depend on the data being on disk
    // check OnDiskDataSize themselves.
    const std::string path = root.Path(name);
    testing::MakeHydrated(path, content, e);
    return path;
  }

  // A failed read is recorded as a test failure and yields default values, so callers can use the
  // result without testing it first.
  static PlaceholderStandardInfo Standard(const std::string& path) {
    auto info = StandardInfoFromPath(path);
    EXPECT_TRUE(info.has_value()) << info.error().message();
    return info.value_or(PlaceholderStandardInfo{});
  }

  // Members are destroyed in reverse order: the trackers go first, then the user they were made
  // from, then the log, and the connected root last, once nothing here works on it any more.
  cldapi::testing::ConnectedRoot root;
  cldapi::testing::RecordedLog log;
  std::shared_ptr<usercontext::UserContext> user;
  std::shared_ptr<usercontext::UserTrackers> trackers;
};

// One placeholder is read through the different read functions, which must agree on its identity;
// the identity bytes are also compared with a fresh marshalling of the request, so the stored form
// is covered as well as the parsed one.
TEST_F(PlaceholderOps, ALinkIsCreatedAsAFolderInSyncAndReadsBackOnOneOpen) {
  const auto link = Entry("LINK", 20);
  const std::string path = Create("Shared", link);
  auto st = fs::Stat(path);
  ASSERT_TRUE(st.has_value());
  // The link kind has no file system type of its own: anything but "FILE" becomes a folder.
  EXPECT_TRUE(st->is_dir);
  auto info = StateAndInfoFromPath(path);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_TRUE(info->IsPlaceholder);
  EXPECT_TRUE(info->IsPlaceholderInSync);
  EXPECT_EQ(info->EntryInfo.DriveFSType, "LINK");
  EXPECT_EQ(info->EntryInfo.Info.LinkedCollUUID, link.Info.LinkedCollUUID);
  EXPECT_EQ(info->EntryInfo.Info.LastLocalFSUpdate, link.Info.LastLocalFSUpdate);
  EXPECT_EQ(info->StandardInfo.FileIdentity, *identity::Marshal(link));
  auto both = InfoFromPath(path);
  ASSERT_TRUE(both.has_value()) << both.error().message();
  EXPECT_EQ(both->EntryInfo.Info.EntryUUID, link.Info.EntryUUID);
  // The fallback is the opposite of the expected answer, so a failed read fails this check instead
  // of passing for a result.
  EXPECT_EQ(IsPlaceholderFromPath(path).value_or(false), true);
  // The standard information of a folder reads on the same single open as a file's.
  const auto standard = Standard(path);
  EXPECT_EQ(standard.FileIdentity, *identity::Marshal(link));
  EXPECT_EQ(standard.InSyncState, cf::CF_IN_SYNC_STATE_IN_SYNC);
  auto missing = StandardInfoFromPath(root.Path("none"));
  ASSERT_FALSE(missing.has_value());
  // The not-found cause must still be recognisable through the context wrapped around it, since
  // callers tell a missing path from other failures by this probe.
  EXPECT_TRUE(osutil::StatErrNotFound(missing.error())) << missing.error().message();

  // A second creation under a taken name is an error; the existing placeholder is neither replaced
  // nor reported as success.
  auto again = CreateAPlaceholder(kConnectedRoot, {link, "Shared", 0, 0}, log.Entry());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("failed to create placeholders: ")) << again.error().message();
}

// The two kinds of read part ways here: state reads answer "no placeholder" as a normal result
// with zeroed fields, while an identity read has nothing to return and fails.
TEST_F(PlaceholderOps, APlainFileIsNoPlaceholderWithoutErrorButHasNoIdentity) {
  const std::string path = root.Path("plain.txt");
  ASSERT_TRUE(fs::WriteFile(path, "x").has_value());
  auto info = StateAndInfoFromPath(path);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_FALSE(info->IsPlaceholder);
  EXPECT_FALSE(info->IsPlaceholderInSync);
  EXPECT_TRUE(info->EntryInfo.DriveFSType.empty());
  // With true as the fallback, an error would be seen as true and fail; only a successful read
  // that says false passes.
  EXPECT_EQ(IsPlaceholderFromPath(path).value_or(true), false);
  auto entry = EntryInfoFromPath(path);
  ASSERT_FALSE(entry.has_value());
  EXPECT_TRUE(
      entry.error().message().starts_with("failed to get entry info from path: failed to get entry info from "
                                          "handle: "))
      << entry.error().message();

  // A missing path is an error even for the state read, unlike an existing plain file, and the
  // message must carry the path.
  auto missing = StateFromPath(root.Path("none.txt"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to get state from path: failed to open file: path=" +
                                                    root.Path("none.txt")))
      << missing.error().message();
}

// The standard information's one open is closed whatever the read gave, and a failed close is
// reported: after a failed read behind the read's own error, after a good one as the failure.
TEST_F(PlaceholderOps, AFailedCloseOfTheStandardInformationsOpenIsReportedAfterTheRead) {
  // One path whose read fails and one whose read succeeds, so that the close failure is seen both
  // behind an error and on its own.
  const std::string plain = root.Path("plain.txt");
  ASSERT_TRUE(fs::WriteFile(plain, "x").has_value());
  const std::string placeholder = Create("File.txt", Entry("FILE", 40));
  struct Case {
    const std::string& path;
    std::string starts;
  };
  // The prefix shows which part failed first: "operation failed" puts the read's own error ahead
  // of the close's, while "operation succeeded: cleanup error" says that the read was good and the
  // close alone turned the result into a failure.
  for (const Case& c : {Case{plain, "failed to get standard info from path: operation failed: failed to get "
                                    "placeholder info: "},
                        Case{placeholder, "failed to get standard info from path: operation succeeded: cleanup "
                                          "error: failed to close attributes-only handle: "}}) {
    // Armed anew in each round, directly before the read, because it affects a single close; an
    // earlier arming could be used up by some other handle.
    win32::testing::FailNextCloseHandle(win32::ERROR_INVALID_HANDLE);
    auto info = StandardInfoFromPath(c.path);
    ASSERT_FALSE(info.has_value()) << c.path;
    const std::string& text = info.error().message();
    EXPECT_TRUE(text.starts_with(c.starts)) << text;
    EXPECT_NE(text.find("failed to close attributes-only handle"), std::string::npos) << text;
  }
  // Nothing was armed for this read, so its success shows that the failure did not linger into
  // later opens.
  EXPECT_TRUE(StandardInfoFromPath(placeholder).has_value()) << "the failure was one close's only";
}

// The record is built and created through the lower layer, because CreateAPlaceholder marshals a
// proper identity and could not produce one of a wrong length.
TEST_F(PlaceholderOps, AnIdentityOfAnotherLengthIsRefusedByEveryIdentityRead) {
  // The length of 8 counts the seven characters of the name and the written-out terminator. The
  // name and the identity bytes are named locals because the record is filled from pointers to
  // them, and they must live until CreatePlaceholders has run.
  const std::u16string name(u"odd.txt\0", 8);
  const std::string odd(10, 'i');
  auto record = cldapi::FillCreatePlaceholderInfo(name.c_str(), Clock::now(), 3, win32::FILE_ATTRIBUTE_NORMAL,
                                                  cf::CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC, odd.data(),
                                                  static_cast<std::uint32_t>(odd.size()));
  ASSERT_EQ(cldapi::CreatePlaceholders(kConnectedRoot, &record, 1, 0, {}).value_or(0), 1u);
  const std::string path = root.Path("odd.txt");
  // The placeholder test does not ask for the identity, so it still answers true where the
  // identity reads below fail.
  EXPECT_TRUE(IsPlaceholderFromPath(path).value_or(false));
  for (auto failed :
       {StandardInfoFromPath(path).error(), InfoFromPath(path).error(), StateAndInfoFromPath(path).error()}) {
    EXPECT_NE(failed.message().find("failed to get placeholder"), std::string::npos) << failed.message();
  }
}

// The file starts with size 5 and a time 30 hours back; the update moves it to size 9 and 2 hours
// back, so each value read afterwards can be told from the one before.
TEST_F(PlaceholderOps, AMetadataUpdateAppliesItsOptionsInOrderWithSizeAndTimes) {
  const auto e = Entry("FILE", 30);
  const std::string path = Create("report.txt", e, 5);
  const auto later = std::chrono::floor<std::chrono::seconds>(Clock::now()) - std::chrono::hours(2);
  const std::vector<std::uint8_t> first(32, 1), second(32, 2);
  // The version is given twice with other options in between: the last one must win, and the
  // options between must not be lost.
  ASSERT_TRUE(UpdateMetaDataFromPath(path, e, log.Entry(),
                                     {WithVersion(first), WithFileSize(9), WithLastModTime(later), WithVersion(second),
                                      WithHasBeenCreatedOnServer("0")})
                  .has_value());
  auto got = InfoFromPath(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->EntryInfo.Info.Version, second);
  EXPECT_EQ(got->EntryInfo.Info.HasBeenCreatedOnServer, "0");
  EXPECT_EQ(got->EntryInfo.Info.LastLocalFSUpdate, later);
  // A field that no option named keeps the value of the identity passed in as the seed.
  EXPECT_EQ(got->EntryInfo.Info.EntryUUID, e.Info.EntryUUID);
  EXPECT_EQ(fs::Stat(path)->size, 9);
  // The file's modification time follows the identity's new time; both come from the same
  // whole-second value, so they are equal to the nanosecond.
  EXPECT_EQ(fs::Stat(path)->mtime_ns, std::chrono::nanoseconds(later.time_since_epoch()).count());
  EXPECT_EQ(log.hook->Records("[BEFORE] metadata for placeholder").size(), 1u);
  auto updated = log.hook->Records("[UPDATED] metadata for placeholder");
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(updated[0].fields.at("fileSize")), 9u);

  // Without the file's own times the identity moves on and the file keeps its time.
  const auto mtime = fs::Stat(path)->mtime_ns;
  // Seeded from the identity just read, not from the original one, which would bring back the old
  // version and creation flag. The identity moves to one hour ago while the file stays at two.
  ASSERT_TRUE(
      UpdateMetaDataFromPath(path, got->EntryInfo, log.Entry(),
                             {WithLastModTime(later + std::chrono::hours(1)), WithoutOSChtimes(), WithoutCompareLog()})
          .has_value());
  EXPECT_EQ(EntryInfoFromPath(path)->Info.LastLocalFSUpdate, later + std::chrono::hours(1));
  EXPECT_EQ(fs::Stat(path)->mtime_ns, mtime);
  // Still one record, the one of the first update: WithoutCompareLog suppressed the second.
  EXPECT_EQ(log.hook->Records("[BEFORE] metadata for placeholder").size(), 1u);

  auto missing = UpdateMetaDataFromPath(root.Path("none.txt"), e, log.Entry());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("UpdateMetaDataFromPath: " + root.Path("none.txt") + ": "))
      << missing.error().message();
}

// Three cases by size and bytes on disk: 11 and 11 is dehydrated, 11 and 0 is reported as already
// done, 0 and 0 is dehydrated again because an empty file has nothing on disk in either state.
TEST_F(PlaceholderOps, DehydrationDropsDataButLeavesAFileWithNothingOnDiskAlone) {
  const std::string full = Hydrated("full.bin", "hello world", Entry("FILE", 40));
  ASSERT_EQ(Standard(full).OnDiskDataSize, 11);
  ASSERT_TRUE(DehydrateFromPath(full, log.Entry()).has_value());
  EXPECT_EQ(Standard(full).OnDiskDataSize, 0);
  // Dehydration frees the data on disk but keeps the logical size, so the file still shows as 11
  // bytes.
  EXPECT_EQ(fs::Stat(full)->size, 11);
  EXPECT_EQ(log.hook->Records("[Placeholder] dehydrated successfully").size(), 1u);

  ASSERT_TRUE(DehydrateFromPath(full, log.Entry()).has_value());
  EXPECT_EQ(log.hook->Records("[Placeholder] already dehydrated, no action needed").size(), 1u);

  // An empty placeholder is dehydrated again rather than reported as done.
  const std::string empty = Create("empty.txt", Entry("FILE", 41), 0);
  ASSERT_TRUE(DehydrateFromPath(empty, log.Entry()).has_value());
  EXPECT_EQ(log.hook->Records("[Placeholder] dehydrated successfully").size(), 2u);
}

// The same refusal is handled in two ways: DehydrateFromPath returns it as an error, while
// DehydrateAndUpdate files the work for the close and returns a value.
TEST_F(PlaceholderOps, ADehydrationRefusedBecauseTheFileIsOpenIsFiledForItsClose) {
  const auto e = Entry("FILE", 50);
  const std::string path = Hydrated("open.docx", "content", e);
  auto wide = *win32::ToWide(path);
  // Stands for another program with the file open. It shares reading and nothing else, and must
  // stay open until the checks are done, since the refusal depends on it.
  win32::HANDLE editor = win32::CreateFileW(wide.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr,
                                            win32::OPEN_EXISTING, win32::FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(editor, win32::INVALID_HANDLE_VALUE);
  auto refused = DehydrateFromPath(path, log.Entry());
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message().starts_with("DehydrateFromPath: failed to open file with oplock for dehydrate"))
      << refused.error().message();

  // has_value() alone does not say that the update was applied: a filed one comes back as false
  // inside a successful result. The tracker entry and the 7 bytes still on disk show that it was
  // filed.
  ASSERT_TRUE(DehydrateAndUpdate(path, *trackers, Standard(path), e, log.Entry(), {WithVersion({})}).has_value());
  auto filed = trackers->FileEditing.Load(path);
  ASSERT_TRUE(filed.has_value());
  EXPECT_TRUE(filed->NeedDehydrate);
  EXPECT_EQ(Standard(path).OnDiskDataSize, 7);
  win32::CloseHandle(editor);
}

// The order matters in both halves: the refusal for the root comes before any state is recorded,
// while for other folders the state is recorded before the platform call and outlives its failure.
TEST_F(PlaceholderOps, PopulationIsNeverEnabledOnTheRootAndRecordsItsCauseFirst) {
  std::string upper = kConnectedRoot;
  // The cast to unsigned char is needed because toupper is undefined for negative values. The
  // upper-cased path shows that the root is recognised whatever its letter case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto refused = EnablePopulationOnDemandFromPath(*user, upper);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "sync root should not be enable-population-on-demand to avoid explorer freezing");
  EXPECT_TRUE(user->DirStateTracker->Snapshot().empty());

  const std::string folder = Create("Projects", Entry("DIR", 60));
  ASSERT_TRUE(EnablePopulationOnDemandFromPath(*user, folder).has_value());
  // No cause was given, so the default of enablePopulationOptions is what gets recorded.
  EXPECT_EQ(user->DirStateTracker->Load(folder), TransferState::Rescanned);
  ASSERT_TRUE(DisablePopulationOnDemandFromPath(folder).has_value());

  // A failed call keeps the state it recorded.
  const std::string gone = root.Path("Gone");
  // The folder does not exist, so the platform call fails; a cause other than the default makes
  // sure that the recorded state comes from this call's option.
  auto failed = EnablePopulationOnDemandFromPath(*user, gone, {WithCause(TransferState::NodeGrantRefresh)});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to enable on-demand population for path: " + gone))
      << failed.error().message();
  EXPECT_EQ(user->DirStateTracker->Load(gone), TransferState::NodeGrantRefresh);
}

// Changes go through the path functions and are read back from the platform. New placeholders
// start in sync, so the mark is first cleared and then set; setting it straight away would prove
// nothing.
TEST_F(PlaceholderOps, PinAndInSyncMarksAndRevertReachThePlatform) {
  const std::string path = Create("notes.txt", Entry("FILE", 70), 4);
  ASSERT_TRUE(SetPinStateFromPath(path, cf::CF_PIN_STATE_UNPINNED, cf::CF_SET_PIN_FLAG_NONE).has_value());
  EXPECT_EQ(Standard(path).PinState, cf::CF_PIN_STATE_UNPINNED);
  ASSERT_TRUE(markSyncStateFromPath(path, cf::CF_IN_SYNC_STATE_NOT_IN_SYNC).has_value());
  EXPECT_FALSE(StateAndInfoFromPath(path)->IsPlaceholderInSync);
  ASSERT_TRUE(MarkInSyncFromPath(path).has_value());
  EXPECT_TRUE(StateAndInfoFromPath(path)->IsPlaceholderInSync);

  const std::string folder = Create("Docs", Entry("DIR", 71));
  ASSERT_TRUE(MarkFolderSyncState(folder, cf::CF_IN_SYNC_STATE_NOT_IN_SYNC, log.Entry()).has_value());
  EXPECT_FALSE(StateAndInfoFromPath(folder)->IsPlaceholderInSync);
  // The folder variant opens a directory handle itself, so a missing folder fails at that open and
  // not in the call that sets the state.
  auto noFolder = MarkFolderSyncState(root.Path("none"), cf::CF_IN_SYNC_STATE_IN_SYNC, log.Entry());
  ASSERT_FALSE(noFolder.has_value());
  EXPECT_TRUE(noFolder.error().message().starts_with("failed to open directory handle: "));

  auto unpinnedMissing = SetPinStateFromPath(root.Path("none.txt"), cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE);
  ASSERT_FALSE(unpinnedMissing.has_value());
  EXPECT_TRUE(
      unpinnedMissing.error().message().starts_with("failed to set pin state for path: " + root.Path("none.txt")));

  // After the revert the item is an ordinary file. A second revert therefore fails, so a caller
  // that may meet a plain file has to expect an error here.
  ASSERT_TRUE(RevertPlaceholderFromPath(path).has_value());
  EXPECT_FALSE(IsPlaceholderFromPath(path).value_or(true));
  auto notAnyMore = RevertPlaceholderFromPath(path);
  ASSERT_FALSE(notAnyMore.has_value());
  EXPECT_TRUE(
      notAnyMore.error().message().starts_with("failed to open path for revert: failed to revert placeholder: "))
      << notAnyMore.error().message();
}

// The same function runs twice, first under an ignore entry, where nothing may change, then
// without one, where the folder, its child and their cache entries must all go.
TEST_F(PlaceholderOps, RemovalUnpinsDropsCachesAndTellsTheShellButSparesAPathUnderRestore) {
  const std::string folder = Create("Team", Entry("DIR", 80));
  ASSERT_TRUE(CreateAPlaceholder(folder, {Entry("FILE", 81), "plan.txt", 0, 3}, log.Entry()).has_value());
  const std::string child = folder + "\\plan.txt";
  // The shared mark is on the folder and the locked mark on its child, so removing the folder has
  // to drop cache entries below the path as well as the one at it.
  trackers->PathToIsShared->Store(folder);
  trackers->PathToIsLocked->Store(child);

  // The ignore entry is the parent folder in another letter case, yet it must cover the child: the
  // match disregards case and includes what lies below.
  user->IgnorePath.Store(root.Path("TEAM"), {});
  // Skipping counts as success, so the result alone does not tell a caller that the item is gone.
  ASSERT_TRUE(UnPinRemoveWithUpdateMaps(child, true, *user, *trackers, log.Entry()).has_value());
  EXPECT_TRUE(fs::Stat(child).has_value());
  EXPECT_EQ(log.hook->Records("[Placeholder] path is ignored, skipping unpin and remove").size(), 1u);

  user->IgnorePath.Delete(root.Path("TEAM"));
  // Cleared directly before the removal, so that the count of one below covers this call alone.
  platform::shell::testing::ClearShellRecord();
  ASSERT_TRUE(UnPinRemoveWithUpdateMaps(folder, true, *user, *trackers, log.Entry()).has_value());
  EXPECT_FALSE(fs::Stat(folder).has_value());
  EXPECT_TRUE(trackers->ListAllIconCaches().PathsShared.empty());
  EXPECT_TRUE(trackers->ListAllIconCaches().PathsLocked.empty());
  auto calls = platform::shell::testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, shellapi::SHCNE_UPDATEDIR);
  // The notice names the parent of the removed folder, here the root, because the folder itself no
  // longer exists for the shell to refresh.
  EXPECT_EQ(calls[0].item, kConnectedRoot);
}

// All three entries start in the default collection; the link is shared by its kind alone, and the
// file becomes shared once its collection byte is 99 instead of 10.
TEST_F(PlaceholderOps, SharedEntriesAndScopes) {
  auto link = Entry("LINK", 90), dir = Entry("DIR", 91), other = Entry("FILE", 92);
  other.Info.CollUUID.fill(99);
  EXPECT_TRUE(IsEntryShared(*user, link));
  EXPECT_FALSE(IsEntryShared(*user, dir));
  EXPECT_TRUE(IsEntryShared(*user, other));

  // A folder is its own scope: entries in it live in the folder's collection, with the folder's
  // entry id as their directory. With seed 91 that is directory 94 and maintainer 93.
  auto dirScope = GetScopeInfo(dir);
  ASSERT_TRUE(dirScope.has_value());
  EXPECT_EQ(dirScope->CollUUID, dir.Info.CollUUID);
  EXPECT_EQ(dirScope->DirUUID, dir.Info.EntryUUID);
  EXPECT_EQ(dirScope->MaintainerUUID, dir.Info.MaintainerUUID);
  // A link points elsewhere, so its scope comes from the linked ids. With seed 90 the collection
  // is 94, and the root directory 95 is both the directory and the maintainer; the link's own
  // maintainer 92 is not used.
  auto linkScope = GetScopeInfo(link);
  ASSERT_TRUE(linkScope.has_value());
  EXPECT_EQ(linkScope->CollUUID, link.Info.LinkedCollUUID);
  EXPECT_EQ(linkScope->DirUUID, link.Info.RootDirUUID);
  EXPECT_EQ(linkScope->MaintainerUUID, link.Info.RootDirUUID);

  const std::string folder = Create("Inbox", dir);
  // new.txt does not exist and need not: the scope is read from the folder part of the path, so it
  // can be asked for before the item is created.
  auto fromPath = GetScopeInfoFromPath(folder + "\\new.txt");
  ASSERT_TRUE(fromPath.has_value()) << fromPath.error().message();
  EXPECT_EQ(fromPath->DirUUID, dir.Info.EntryUUID);
  const std::string file = Create("report.pdf", Entry("FILE", 93), 1);
  // A file cannot hold entries, so a path below one is refused by its kind rather than given a
  // scope.
  auto underFile = GetScopeInfoFromPath(file + "\\x");
  ASSERT_FALSE(underFile.has_value());
  EXPECT_EQ(underFile.error().message(), "unexpected fsType: FILE");
}

TEST_F(PlaceholderOps, TheBrowserLinkEscapesItsQueryAndTakesOnlyTheFirstReason) {
  std::vector<std::string> opened;
  zx::Status answer;
  // Replaces the launch of the browser: it keeps the address and returns the current answer. Both
  // are captured by reference, so assigning to answer later changes what the next call returns.
  user->StartDefaultAppOnPath = [&](const std::string& url) {
    opened.push_back(url);
    return answer;
  };
  user->ZxConfig.LocalWebappAddress = "http://127.0.0.1:4003";
  // The space and the ampersand would break the query if written as they are; they must come out
  // as "+" and "%26".
  user->UserInfo->UserID = "ann lee&co";
  const auto dir = Entry("DIR", 100);
  const std::string folder = Create("Board", dir);
  const std::string page = "http://127.0.0.1:4003/drive/" + zx::uuid::format(dir.Info.CollUUID) + "/" +
                           zx::uuid::format(dir.Info.EntryUUID) + "/d?user_id=ann+lee%26co";
  ASSERT_TRUE(LocalPathToBrowser(folder, *user, log.Entry()).has_value());
  ASSERT_TRUE(LocalPathToBrowser(folder, *user, log.Entry(), {""}).has_value());
  ASSERT_TRUE(LocalPathToBrowser(folder, *user, log.Entry(), {"view only?", "cloudLocked"}).has_value());
  // Three calls, three addresses: no reason and an empty reason give the bare page, and of two
  // reasons the first is appended, its question mark as %3F, while the second is dropped.
  EXPECT_EQ(opened, (std::vector<std::string>{page, page, page + "&redirect_reason=view+only%3F"}));
  auto built = log.hook->Records("[URL_FOR_BROWSER] constructed URL");
  ASSERT_EQ(built.size(), 3u);
  EXPECT_EQ(*built[0].TextField("url"), page);

  const std::string plain = root.Path("plain.txt");
  ASSERT_TRUE(fs::WriteFile(plain, "x").has_value());
  auto notPlaceholder = LocalPathToBrowser(plain, *user, log.Entry());
  ASSERT_FALSE(notPlaceholder.has_value());
  EXPECT_TRUE(notPlaceholder.error().message().starts_with("failed to get entry info from path: "));
  // Still three: the identity is read before the address is built, so a path without one never
  // reaches the browser.
  EXPECT_EQ(opened.size(), 3u);

  answer = zx::fail("no browser");
  auto noBrowser = LocalPathToBrowser(folder, *user, log.Entry());
  ASSERT_FALSE(noBrowser.has_value());
  EXPECT_EQ(noBrowser.error().message(), "failed to open browser: no browser");
}

// The first comparison covers the times and what is left out of the check, the second the wording
// and order when several fields differ at once.
TEST(CheckMatchEntryInfo, NamesEveryDifferenceInOrderWithTheServerFirst) {
  EntryInfoRequest server;
  server.DriveFSType = "DIR";
  server.Info.EntryUUID = *zx::uuid::parse("11111111-2222-3333-4444-555555555555");
  server.Info.Version.assign(32, 0xfb);
  server.Info.LastLocalFSUpdate = Clock::time_point(std::chrono::seconds(1700000000));
  server.Info.LastLocalFSUpdateOffset = std::chrono::seconds(0);
  auto local = server;
  // The instants differ by 1.5 seconds, and the offset by two hours, which affects how the local
  // time is printed: 22:13:21.5 UTC appears as 00:13:21.5 on the next day.
  local.Info.LastLocalFSUpdate += std::chrono::milliseconds(1500);
  local.Info.LastLocalFSUpdateOffset = std::chrono::hours(2);
  local.Info.HasBeenCreatedOnServer = "0";
  // With isFile false the time difference is ignored. The creation flag differs here too and is
  // not reported, neither now nor in the file comparison below.
  EXPECT_TRUE(CheckMatchEntryInfo(server, local, false).has_value());

  auto times = CheckMatchEntryInfo(server, local, true);
  ASSERT_FALSE(times.has_value());
  EXPECT_EQ(times.error().message(),
            "EntryInfo mismatch in fields: LastLocalFSUpdate (server 2023-11-14 22:13:20 +0000 UTC != local "
            "2023-11-15 00:13:21.5 +0200 +0200)");

  // Starting again from the server's value makes the times equal, so they are absent from the
  // message below.
  local = server;
  local.Info.EntryUUID.fill(0);
  local.Info.ParentUUID.fill(0xab);
  // One byte short, 31 instead of 32. The message still prints 32 bytes, the lacking one as zero:
  // the server's last two bytes fb fb encode as "-_s=", the local fb 00 as "-wA=".
  local.Info.Version.resize(31);
  local.DriveFSType = "LINK";
  auto all = CheckMatchEntryInfo(server, local, true);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error().message(),
            "EntryInfo mismatch in fields: EntryUUID (server 11111111-2222-3333-4444-555555555555 != local "
            "00000000-0000-0000-0000-000000000000), ParentUUID (server 00000000-0000-0000-0000-000000000000 != local "
            "abababab-abab-abab-abab-abababababab), Version (server "
            "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s= != local -_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-wA=), "
            "DriveFSType (server DIR != local LINK)");
}

}  // namespace
}  // namespace zx::skyfold::placeholder

namespace zx::skyfold::placeholder {
namespace {

// The expected names hold a local time, so the time zone is set to UTC first; otherwise they would
// depend on the machine that runs the test.
TEST(BackupName, CarriesTheNameReasonUserAndLocalTimeBeforeTheExtension) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2025-03-05 14:03:09 UTC.
  const Clock::time_point when{std::chrono::seconds(1741183389)};
  struct Case {
    std::string path;
    BackupReason reason;
    std::string expected;
  };
  // The cases cover a name without extension, a split at the last dot, a name that is all
  // extension and so begins with the underscore of its empty stem, and a reason outside the named
  // ones, which falls back to "backup". A suffix of 0 adds nothing.
  for (const auto& c : std::vector<Case>{
           {"C:\\root\\Reports", BackupReason::NameConflict, "Reports_name_conflict_42_2025-03-05_14-03-09"},
           {"C:\\root\\a.b.txt", BackupReason::Backup, "a.b_backup_42_2025-03-05_14-03-09.txt"},
           {"C:\\root\\.profile", BackupReason::Backup, "_backup_42_2025-03-05_14-03-09.profile"},
           {"C:\\root\\x.txt", static_cast<BackupReason>(7), "x_backup_42_2025-03-05_14-03-09.txt"},
       }) {
    EXPECT_EQ(makeBackupName(c.path, c.reason, "42", when).withSuffix(0), c.expected) << c.path;
  }
  // The number goes after the time and before the extension, so a second backup keeps its file
  // type.
  EXPECT_EQ(makeBackupName("C:\\root\\a.b.txt", BackupReason::Backup, "42", when).withSuffix(2),
            "a.b_backup_42_2025-03-05_14-03-09_2.txt");
}

TEST(BackupName, OptionsApplyInOrderAndEmptyOnesKeepTheDefaults) {
  usercontext::NewUserContextArgs args;
  args.UserInfo = std::make_shared<usercontext::UserInfo>();
  args.UserInfo->SyncRootPath = "C:\\Users\\u1\\Zembrix-u1";
  auto user = usercontext::NewUserContext(std::move(args));
  // An empty folder counts as not given, so the default stays: the parent of the sync root, which
  // places backups outside the tree being changed.
  auto defaults = buildRestoreOptions(*user, {WithBackUpDir(""), WithBackUpReason(BackupReason::Backup)});
  EXPECT_EQ(defaults.backupDir, "C:\\Users\\u1");
  EXPECT_EQ(defaults.backupReason, BackupReason::Backup);
  EXPECT_FALSE(defaults.openParentAfterRestore);
  // The folder is cleaned once the options are applied: the "." element and the trailing separator
  // disappear.
  auto given = buildRestoreOptions(*user, {WithBackUpReason(BackupReason::NameConflict), WithBackUpDir("D:\\b\\.\\c\\"),
                                           WithOpenParentAfterRestore(true), WithBackUpReason(BackupReason::Backup)});
  EXPECT_EQ(given.backupDir, "D:\\b\\c");
  // Backup is the default reason and counts as not given, so the later WithBackUpReason(Backup)
  // does not undo the earlier NameConflict; a caller cannot use it to reset the reason.
  EXPECT_EQ(given.backupReason, BackupReason::NameConflict);
  EXPECT_TRUE(given.openParentAfterRestore);
}

}  // namespace
}  // namespace zx::skyfold::placeholder
