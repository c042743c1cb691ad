// Registration, migration and removal of a user's sync root against the cloud-files and
// storage-provider stand-ins, both registries read back as another program sees them.

#include "provider/start/register.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/cfapi/registry.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/cloud_item.hpp"
#include "platform/win32/file.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/start/test_support.hpp"
#include "provider/winrt_interface/storageapi/sync_root_info.hpp"

namespace zx::skyfold::start {
namespace register_test {

namespace fs = platform::fs;
namespace win32 = platform::win32;
namespace sp = winrt::storage::provider;
namespace stdfs = std::filesystem;
using testing::kIcons;
using testing::kRoot;
using testing::kSid;
// Compared as an exact name, which works because the fixture sets TZ to UTC and the clock moves
// only when a test advances it.
const std::string kArchive = kRoot + "_archived_2024-01-01_00-00-00";  // the manual clock's start, in UTC

// Adds the registration options and a manual clock to the shared start-up fixture. Both are
// members, so a test can change the options between two registrations of the same user.
class SyncRootStart : public testing::StartTest {
 protected:
  void SetUp() override {
    StartTest::SetUp();
    options_.RegisterFlag = 1;  // as the bring-up passes it
    options_.ZXIconDLLPath = kIcons;
  }

  // Passes clock_, so archive names and retry pauses follow the test's time. The build values are
  // the ones the first test looks for in the log record.
  zx::Status RegisterUser(bool triggerByCloudLockEvent = false) {
    return Register(user_, {"1.2.3", "abc123", "2026-12-19"}, triggerByCloudLockEvent, log_.Entry(), options_, clock_);
  }
  // Reads the state from the folder itself through its host path, not from the registry. A folder
  // that is no cloud item also gives false, but the expectation before it has then failed the
  // test, so that false cannot pass for a real answer.
  bool RootPopulatesOnDemand() {
    int fd = ::open(windows_.N("Users/u1/Zembrix-u1").c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    // The result has two layers: the outer one is empty when reading failed, the inner one when
    // the folder carries no cloud state.
    auto item = win32::ReadCloudItem(fd);
    ::close(fd);
    EXPECT_TRUE(item && *item);
    return item && *item && (*item)->on_demand_population;
  }
  // Lstat looks at the name itself, so a link counts as existing even when its target is gone.
  bool Exists(const std::string& path) { return fs::Lstat(path).has_value(); }

  // Registers a storage-provider record of an older setup under the user's id.
  void RegisterOldRecord(const std::string& version) {
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_TRUE(fs::MkdirAll(kRoot));
    auto info = sp::NewStorageProviderSyncRootInfo();
    ASSERT_TRUE(info);
    // The same id that StorageRecord() looks up, so Register finds this record as the user's own.
    ASSERT_TRUE(info->SetId(Id()));
    ASSERT_TRUE(info->SetVersion(version));
    ASSERT_TRUE(storageapi::setSyncRootPath(*info, kRoot));
    ASSERT_TRUE(sp::StorageProviderSyncRootManagerRegister(*info));
    // Drops the object only; the record stays in the registry.
    info->Release();
  }

  zx::ManualClock clock_;
  RegisterOptions options_;
};

// Follows one user from no folder at all through a plain repeat and two cloud-lock changes,
// checking the folder, both registries and the log.
TEST_F(SyncRootStart, AFirstRegistrationCreatesTheFolderAndBothRecords) {
  ASSERT_TRUE(RegisterUser()) << log_.hook->Records("").size();
  EXPECT_TRUE(Logged("[Start] Old sync root does not exist, skipping migration"));
  EXPECT_TRUE(Logged("[Start] CfAPI and WinRT sync roots registered successfully"));
  auto started = log_.hook->Records("=================== [Start] Registering sync root ===================");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(*started[0].TextField("defaultCollUUID"), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(*started[0].TextField("buildVersion"), "1.2.3");
  EXPECT_EQ(*started[0].TextField("commit"), "abc123");

  auto info = fs::Stat(kRoot);
  ASSERT_TRUE(info && info->is_dir);
  EXPECT_EQ(info->mode & 0777, 0755u);
  auto roots = CloudRoots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].path, kRoot);
  EXPECT_EQ(roots[0].identity, "u1");
  // The registry keeps the identity as characters; viewed as bytes, it decodes back to the entry
  // that MakeSyncRootIdentity marshalled.
  auto identity = identity::ToEntryInfo(
      std::span(reinterpret_cast<const std::uint8_t*>(roots[0].file_identity.data()), roots[0].file_identity.size()));
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->Info.CollUUID, user_.DefaultCollUUID);
  EXPECT_EQ(identity->Info.LinkedCollUUID, user_.DefaultCollUUID);
  EXPECT_EQ(identity->Info.EntryUUID, user_.RootDirUUID);
  EXPECT_EQ(identity->Info.ParentUUID, user_.RootDirUUID);
  EXPECT_EQ(identity->Info.Version, user_.RootDirVersion);
  EXPECT_EQ(identity->Info.HasBeenCreatedOnServer, "1");
  EXPECT_EQ(identity->DriveFSType, "DIR");
  // Flag 2 on top of the bring-up's update flag: the root is never populated on demand.
  EXPECT_FALSE(RootPopulatesOnDemand());

  auto record = StorageRecord();
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.value("Path", ""), kRoot);
  EXPECT_EQ(record.value("Context", ""), "7531");
  EXPECT_EQ(record.value("Version", ""), "2.0.0.0");
  EXPECT_EQ(record.value("DisplayNameResource", ""), "Zembrix-u1");
  // The number after the comma selects the icon: -101 while pinning is allowed, -108 below once it
  // is not.
  EXPECT_EQ(record.value("IconResource", ""), kIcons + ",-101");
  EXPECT_EQ(record.value("AllowPinning", false), true);
  EXPECT_EQ(record.value("InSyncPolicy", 0u), 0x80000000u);
  EXPECT_EQ(record["StorageProviderItemPropertyDefinitions"].size(), 4u);

  // With the registration in place a later bring-up leaves the folder and its files alone; a
  // cloud-lock change re-registers without pinning and with the locked icon.
  ASSERT_TRUE(fs::WriteFile(kRoot + "\\kept.txt", "k"));
  ASSERT_TRUE(RegisterUser());
  EXPECT_TRUE(Logged("[Start] Sync root already registered with latest version, skipping migration"));
  EXPECT_EQ(fs::ReadFile(kRoot + "\\kept.txt").value(), "k");
  options_.DisallowPinning = true;
  ASSERT_TRUE(RegisterUser(true));
  record = StorageRecord();
  EXPECT_EQ(record.value("AllowPinning", true), false);
  EXPECT_EQ(record.value("IconResource", ""), kIcons + ",-108");
  // Without the icon library the registration falls back to a system icon.
  options_.ZXIconDLLPath.clear();
  ASSERT_TRUE(RegisterUser(true));
  EXPECT_EQ(StorageRecord().value("IconResource", ""), "C:\\WINDOWS\\system32\\imageres.dll,-1043");
  // Four registrations of the same root still leave one record: each later one updates it.
  EXPECT_EQ(CloudRoots().size(), 1u);
}

// Covers both outcomes for an unregistered folder: an empty one goes without an archive, one with
// files is moved aside whole.
TEST_F(SyncRootStart, AnOldFolderIsRemovedWhenEmptyAndArchivedWithItsFiles) {
  ASSERT_TRUE(fs::MkdirAll(kRoot));
  ASSERT_TRUE(RegisterUser());
  EXPECT_TRUE(Logged("[Start] drive rootdir is empty"));
  EXPECT_FALSE(Exists(kArchive));
  ASSERT_EQ(CloudRoots().size(), 1u);

  // The same folder without its registrations, now holding files.
  ASSERT_TRUE(platform::fs::RemoveTree(kRoot));
  // Both records have to go along with the folder, so that the next registration meets an
  // unregistered folder again.
  ASSERT_TRUE(platform::cfapi::ChangeSyncRoots([](auto& roots) -> zx::Status {
    roots.clear();
    return {};
  }));
  ASSERT_TRUE(sp::StorageProviderSyncRootManagerUnregister(Id()));
  // The file lies one level down to show that the whole tree moves, not just the top entries.
  ASSERT_TRUE(fs::MkdirAll(kRoot + "\\sub"));
  ASSERT_TRUE(fs::WriteFile(kRoot + "\\sub\\notes.txt", "mine"));
  ASSERT_TRUE(RegisterUser());
  auto archiving = log_.hook->Records("[Start] Archiving pre-existing rootdir before migration");
  ASSERT_EQ(archiving.size(), 1u);
  EXPECT_EQ(*archiving[0].TextField("archivedPath"), kArchive);
  EXPECT_EQ(fs::ReadFile(kArchive + "\\sub\\notes.txt").value(), "mine");
  // The user starts over with a new, empty root; the old files are only in the archive.
  EXPECT_TRUE(fs::ReadDir(kRoot).value().empty());
  EXPECT_TRUE(StorageRecord().is_object());
}

// Archiving is attempted three times with a pause between attempts, then the error names the
// folder and the log names the blocking file.
TEST_F(SyncRootStart, AFolderWithAFileHeldOpenIsTriedThreeTimesAndReported) {
  ASSERT_TRUE(fs::MkdirAll(kRoot));
  ASSERT_TRUE(fs::WriteFile(kRoot + "\\held.txt", "h"));
  ASSERT_TRUE(fs::WriteFile(kRoot + "\\free.txt", "f"));
  auto held = *win32::ToWide(kRoot + "\\held.txt");
  win32::HANDLE holder =
      win32::CreateFileW(held.c_str(), win32::GENERIC_READ, win32::FILE_SHARE_READ, nullptr, win32::OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, win32::INVALID_HANDLE_VALUE);

  zx::Status result;
  // Register blocks on the manual clock, so it needs a thread of its own while this one moves the
  // time. The result is read only after the join.
  std::thread bringUp([&] { result = RegisterUser(); });
  // Three attempts have two pauses between them, hence two rounds.
  for (int wait = 0; wait < 2; ++wait) {
    // Waits until the retry has set its timer. Advancing earlier would let the step pass
    // unnoticed, and the later timer would never fire.
    clock_.await_timers(1);
    clock_.advance(std::chrono::seconds(2));
  }
  bringUp.join();
  // Closed only after the join, so that every attempt finds the file held.
  win32::CloseHandle(holder);

  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("failed to migrate sync root if needed: failed to archive pre-existing "
                                                   "rootdir: " + kRoot + ": "))
      << result.error().message();
  auto retries = log_.hook->Records("[Start] Failed to archive pre-existing rootdir, will retry");
  // The last attempt logs this message too, although no pause follows it.
  ASSERT_EQ(retries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(std::get<std::int64_t>(retries[i].fields.at("attempt")), i + 1);
  // Two advances of two seconds each; a fresh ManualClock supplies the starting time.
  EXPECT_EQ(clock_.now() - zx::ManualClock().now(), std::chrono::seconds(4));
  EXPECT_TRUE(Logged("[Start] listing files with write access locked"));
  auto detected = log_.hook->Records("[Start] Detected files with write access blocked");
  ASSERT_EQ(detected.size(), 1u);
  auto blocked = log_.hook->Records("[Start] File with write access blocked");
  // free.txt was not held and must not be listed.
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(*blocked[0].TextField("path"), kRoot + "\\held.txt");
  // The failed migration ended the bring-up before any registration, and the folder kept its place
  // and its files.
  EXPECT_TRUE(CloudRoots().empty());
  EXPECT_FALSE(Exists(kArchive));
  EXPECT_EQ(fs::ReadFile(kRoot + "\\free.txt").value(), "f");
}

TEST_F(SyncRootStart, AVersionOneRecordBlocksTheUserAndACloudLockChangeSkipsTheMigration) {
  RegisterOldRecord("1.0.0.0");
  auto refused = RegisterUser();
  ASSERT_FALSE(refused);
  // Register puts its own prefix before the migration's message.
  EXPECT_EQ(refused.error().message(), "failed to migrate sync root if needed: skyfold sync_root v1 detected. Need manual cleanup");
  EXPECT_TRUE(CloudRoots().empty());
  // The refusal leaves the old record as it was.
  EXPECT_EQ(StorageRecord().value("Version", ""), "1.0.0.0");

  // A plain folder with files and no record: a cloud-lock change registers it in place.
  ASSERT_TRUE(sp::StorageProviderSyncRootManagerUnregister(Id()));
  ASSERT_TRUE(fs::WriteFile(kRoot + "\\a.txt", "a"));
  ASSERT_TRUE(RegisterUser(true));
  // The log covers the whole test, so this also shows that the refused call never got as far as
  // looking at the folder.
  EXPECT_FALSE(Logged("[Start] No active sync root found, checking for existing drive rootdir"));
  EXPECT_FALSE(Exists(kArchive));
  EXPECT_EQ(fs::ReadFile(kRoot + "\\a.txt").value(), "a");
  EXPECT_EQ(StorageRecord().value("Version", ""), "2.0.0.0");
}

TEST_F(SyncRootStart, RemovalDeletesOnlyWhatTheServerHolds) {
  // A folder without identity: nothing changes.
  ASSERT_TRUE(fs::MkdirAll(kRoot));
  ASSERT_TRUE(fs::WriteFile(kRoot + "\\a.txt", "a"));
  // The identity is read before permissions, records or files are touched, so a folder without one
  // is refused unchanged.
  auto refused = UnregisterRemoveAll(kRoot, "u1", log_.Entry(), clock_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Error getting sync root entry info: " + kRoot)) << refused.error().message();
  EXPECT_EQ(fs::ReadFile(kRoot + "\\a.txt").value(), "a");
  // Left in place, the file would be archived by the next registration and the check for no
  // archive below would fail.
  ASSERT_TRUE(fs::RemoveTree(kRoot));

  // A clean root holding a placeholder of a server entry: both records and the folder go.
  ASSERT_TRUE(RegisterUser());
  // Each CloudRoots() call returns its own copy, which lives until the end of this statement.
  // ToEntryInfo must therefore be called within it; a span kept for later would point at freed
  // memory.
  auto entry = identity::ToEntryInfo(std::span(reinterpret_cast<const std::uint8_t*>(CloudRoots()[0].file_identity.data()),
                                               CloudRoots()[0].file_identity.size()));
  ASSERT_TRUE(entry);
  // The root's own entry serves as a template for a child: it keeps the server flag "1" and needs
  // only another type and another id.
  entry->DriveFSType = "FILE";
  entry->Info.EntryUUID.fill(3);
  ASSERT_TRUE(placeholder::CreateAPlaceholder(kRoot, {*entry, "server.txt", 0, 4}, log_.Entry()));
  // The one item is a placeholder created on the server, so nothing counts as local-only and the
  // folder is deleted, not archived.
  ASSERT_TRUE(UnregisterRemoveAll(kRoot, "u1", log_.Entry(), clock_));
  EXPECT_TRUE(Logged("[Start] Sync root removed successfully"));
  EXPECT_FALSE(Exists(kRoot));
  EXPECT_FALSE(Exists(kArchive));
  EXPECT_TRUE(CloudRoots().empty());
  EXPECT_TRUE(StorageRecord().is_null());

  // A root with a file that never reached the server is kept under its archive name; a link
  // out of the tree is neither followed nor its target touched.
  ASSERT_TRUE(fs::MkdirAll("C:\\Users\\u1\\Outside"));
  ASSERT_TRUE(fs::WriteFile("C:\\Users\\u1\\Outside\\keep.txt", "o"));
  ASSERT_TRUE(RegisterUser());
  // A plain file is no placeholder, which is enough to have the root archived.
  ASSERT_TRUE(fs::WriteFile(kRoot + "\\draft.txt", "local only"));
  // A link counts as local-only as well, so either item alone would lead to the archive.
  stdfs::create_directory_symlink(windows_.N("Users/u1/Outside"), windows_.N("Users/u1/Zembrix-u1/out"));
  ASSERT_TRUE(UnregisterRemoveAll(kRoot, "u1", log_.Entry(), clock_));
  EXPECT_FALSE(Exists(kRoot));
  EXPECT_EQ(fs::ReadFile(kArchive + "\\draft.txt").value(), "local only");
  EXPECT_EQ(fs::ReadFile("C:\\Users\\u1\\Outside\\keep.txt").value(), "o");
  // Both registrations are undone before the choice between deleting and archiving, so no record
  // is left in either case.
  EXPECT_TRUE(CloudRoots().empty());
  EXPECT_TRUE(StorageRecord().is_null());
}

}  // namespace register_test
}  // namespace zx::skyfold::start
