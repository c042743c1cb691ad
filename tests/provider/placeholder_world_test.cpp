// The provider's placeholder operations in the demo user's registered sync root, read back the
// way Explorer and the shell see them.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

#include "platform/cfapi/driver.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/open.hpp"
#include "provider/usercontext/trackers.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {
namespace {

namespace cf = platform::cfapi;
namespace win32 = platform::win32;
namespace fs = platform::fs;
using Clock = std::chrono::system_clock;

// Runs the placeholder operations directly on a registered sync root, with no notification
// listener: a test builds entries as the server would describe them, makes placeholders of them,
// runs an operation and reads the outcome back through the stored identity, the file system, the
// driver or the shell record. The entries get fresh IDs and times in the past, so what is read
// back can be told from defaults and from the moment of creation.
class PlaceholdersInTheWorld : public ProviderWorld {
 protected:
  cldapi::EntryInfoRequest entry(std::string kind, std::chrono::hours age = std::chrono::hours(48)) const {
    cldapi::EntryInfoRequest e;
    e.DriveFSType = std::move(kind);
    e.Info.CollUUID = userInfo->DefaultCollUUID;
    e.Info.ParentUUID = e.Info.MaintainerUUID = userInfo->RootDirUUID;
    e.Info.EntryUUID = uuid::random_v4();
    // Only a link has these two, and here they share one random ID.
    if (e.DriveFSType == "LINK") e.Info.LinkedCollUUID = e.Info.RootDirUUID = uuid::random_v4();
    auto v = drivetype::NewVersion();
    e.Info.Version.assign(v->begin(), v->end());
    e.Info.HasBeenCreatedOnServer = "1";
    // Cut to whole seconds before the age is taken off: 12:00:05.7 with 48 hours gives 12:00:05
    // two days before.
    e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(Clock::now()) - age;
    return e;
  }

  // A failed read is recorded as a test failure and still returns a default value, so the caller
  // goes on to its own checks.
  static placeholder::PlaceholderStandardInfo standard(const std::string& path) {
    auto info = placeholder::StandardInfoFromPath(path);
    EXPECT_TRUE(info.has_value()) << info.error().message();
    return info.value_or(placeholder::PlaceholderStandardInfo{});
  }
};

TEST_F(PlaceholdersInTheWorld, CreatedPlaceholdersListInSyncWithTheirTimes) {
  // Three different ages, 72, 48 and 5 hours, so that times mixed up between the items would show.
  const auto file = entry("FILE", std::chrono::hours(72)), dir = entry("DIR"),
             link = entry("LINK", std::chrono::hours(5));
  ASSERT_TRUE(placeholder::CreateAPlaceholder(syncRoot(), {file, "budget.xlsx", 0, 4096}, user->LogEntry));
  // A folder the provider has nothing to list for: Explorer lists it without asking.
  ASSERT_TRUE(placeholder::CreateAPlaceholder(
      syncRoot(), {dir, "Archive", cf::CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION, 0}, user->LogEntry));
  ASSERT_TRUE(placeholder::CreateAPlaceholder(syncRoot(), {link, "Shared with me", 0, 0}, user->LogEntry));

  for (const auto& [name, e] :
       {std::pair{std::string("budget.xlsx"), file}, {"Archive", dir}, {"Shared with me", link}}) {
    const std::string path = syncRoot() + "\\" + name;
    auto info = placeholder::StateAndInfoFromPath(path);
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_TRUE(info->IsPlaceholder) << name;
    EXPECT_TRUE(info->IsPlaceholderInSync) << name;
    EXPECT_EQ(info->EntryInfo.DriveFSType, e.DriveFSType);
    EXPECT_EQ(info->EntryInfo.Info.EntryUUID, e.Info.EntryUUID);
    // A link is a folder on disk, like a DIR.
    EXPECT_EQ(fs::Stat(path)->is_dir, e.DriveFSType != "FILE") << name;
    // The platform keeps the creation, access and write times; the change time is the file
    // system's own.
    auto times = osutil::OpenReturnValueClose<cldapi::FileBasicInfo>(
        path, [](const osutil::OpenResult& o) { return cldapi::GetFileBasicInfo(o.Handle); });
    ASSERT_FALSE(times.Err.has_value()) << times.Err->message();
    // The entry has a single time, and it must come back as all three.
    const auto want = cldapi::ConvertToWindowsFileTime(e.Info.LastLocalFSUpdate);
    EXPECT_EQ(times.Value.CreationTime, want) << name;
    EXPECT_EQ(times.Value.LastAccessTime, want) << name;
    EXPECT_EQ(times.Value.LastWriteTime, want) << name;
  }
  // The size given at creation, although no content was ever written.
  EXPECT_EQ(fs::Stat(syncRoot() + "\\budget.xlsx")->size, 4096);

  // Listed afterwards: a listing reads the folders and so moves their access times.
  std::vector<std::string> names;
  ASSERT_EQ(cf::driver::List(syncRoot(), &names), win32::S_OK);
  // The sort goes by character code, with capitals before small letters, so "budget.xlsx" comes
  // last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Archive", "Shared with me", "budget.xlsx"}));
  std::vector<std::string> inside;
  EXPECT_EQ(cf::driver::List(syncRoot() + "\\Archive", &inside), win32::S_OK);
  EXPECT_TRUE(inside.empty());
}

TEST_F(PlaceholdersInTheWorld, HydratedFilesDehydrateAndAPinnedOneEndsPinned) {
  // The text is 12 bytes long. Dehydrating takes them off the disk, from 12 to 0, while the file
  // goes on reporting a size of 12.
  const std::string plain = hydrated("minutes.txt", "twelve bytes", entry("FILE"));
  ASSERT_EQ(standard(plain).OnDiskDataSize, 12);
  ASSERT_TRUE(placeholder::DehydrateFromPath(plain, user->LogEntry));
  EXPECT_EQ(standard(plain).OnDiskDataSize, 0);
  EXPECT_EQ(fs::Stat(plain)->size, 12);

  const auto e = entry("FILE");
  const std::string pinned = hydrated("keep.txt", "kept on this device", e);
  ASSERT_TRUE(placeholder::SetPinStateFromPath(pinned, cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE));
  // Windows refuses to dehydrate a pinned file outright.
  ASSERT_FALSE(placeholder::DehydrateFromPath(pinned, user->LogEntry));
  auto trackers = usercontext::NewUserTrackers(*user);
  const auto newer = drivetype::NewVersion();
  const std::vector<std::uint8_t> version(newer->begin(), newer->end());
  // The state read beforehand tells the operation that the file is pinned, so it can do what the
  // plain call above could not: free the content, write the new version and leave the pin set.
  ASSERT_TRUE(placeholder::DehydrateAndUpdate(pinned, *trackers, standard(pinned), e, user->LogEntry,
                                              {placeholder::WithVersion(version)}));
  const auto after = standard(pinned);
  EXPECT_EQ(after.PinState, cf::CF_PIN_STATE_PINNED);
  EXPECT_EQ(after.OnDiskDataSize, 0);
  // The size of "kept on this device", unchanged, since only the version was given as new.
  EXPECT_EQ(fs::Stat(pinned)->size, 19);
  EXPECT_EQ(placeholder::EntryInfoFromPath(pinned)->Info.Version, version);
  // The operation must leave no entry for the file behind in the trackers.
  EXPECT_FALSE(trackers->FileEditing.Load(pinned).has_value());
}

TEST_F(PlaceholdersInTheWorld, TheSyncRootInAnotherLetterCaseNeverGetsPopulationOnDemand) {
  // Swaps the case of each letter. Windows compares paths without regard to case, so this names
  // the same folder, though a plain string comparison with the root would not see it.
  std::string other = syncRoot();
  for (char& c : other)
    c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
  // A root without letters would come out unchanged, and the test would prove nothing about case.
  ASSERT_NE(other, syncRoot());
  auto refused = placeholder::EnablePopulationOnDemandFromPath(
      *user, other, {placeholder::WithCause(usercontext::TransferState::NodeGrantRefresh)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "sync root should not be enable-population-on-demand to avoid explorer freezing");
  // The refusal comes without leaving a state for the directory in the tracker.
  EXPECT_TRUE(user->DirStateTracker->Snapshot().empty());
}

TEST_F(PlaceholdersInTheWorld, TheBrowserGetsTheEntrysPageOfEachModesWebApplication) {
  const auto file = entry("FILE"), dir = entry("DIR"), link = entry("LINK");
  ASSERT_TRUE(placeholder::CreateAPlaceholder(syncRoot(), {file, "plan.docx", 0, 10}, user->LogEntry));
  ASSERT_TRUE(placeholder::CreateAPlaceholder(syncRoot(), {dir, "Team", 0, 0}, user->LogEntry));
  ASSERT_TRUE(placeholder::CreateAPlaceholder(syncRoot(), {link, "Partner", 0, 0}, user->LogEntry));
  // Outside the development override, each mode has its own fixed address.
  ::unsetenv("LOCAL_WEBAPP_ADDRESS");
  // The user ID stands in the query percent-encoded, with "%40" for "@".
  const std::string uid = "demo%40zembrix.test";
  // A file's page is named by collection, parent folder and file; a folder's or link's page by
  // collection and its own ID. The last part of the path, f, d or l, tells the kinds apart.
  const std::string fileID = uuid::format(file.Info.CollUUID) + "/" + uuid::format(file.Info.ParentUUID) + "/" +
                             uuid::format(file.Info.EntryUUID);
  struct Case {
    drivehttp::ZembrixMode mode;
    std::string rel;
    // Of several reasons only the first goes into the address: viewOnly and cloudLocked together
    // give redirect_reason=viewOnly.
    std::vector<std::string> reasons;
    std::string want;
  };
  const Case cases[] = {
      {drivehttp::ModeProd, "plan.docx", {}, "http://127.0.0.1:4003/drive/" + fileID + "/f?user_id=" + uid},
      {drivehttp::ModeStaging,
       "Team",
       {"viewOnly", "cloudLocked"},
       "http://127.0.0.1:6003/drive/" + uuid::format(dir.Info.CollUUID) + "/" + uuid::format(dir.Info.EntryUUID) +
           "/d?user_id=" + uid + "&redirect_reason=viewOnly"},
      {drivehttp::ModeDev,
       "Partner",
       {"cloudLocked"},
       "http://127.0.0.1:2003/drive/" + uuid::format(link.Info.CollUUID) + "/" + uuid::format(link.Info.EntryUUID) +
           "/l?user_id=" + uid + "&redirect_reason=cloudLocked"},
      {drivehttp::ModeDev, "plan.docx", {""}, "http://127.0.0.1:2003/drive/" + fileID + "/f?user_id=" + uid},
  };
  platform::shell::testing::ClearShellRecord();
  for (const auto& c : cases) {
    // The mode is changed on the same user for each case, so the address has to come from the
    // configuration at the time of the call.
    user->ZxConfig = drivehttp::ZXConfig(c.mode);
    auto opened = placeholder::LocalPathToBrowser(syncRoot() + "\\" + c.rel, *user, user->LogEntry, c.reasons);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
  }
  auto calls = platform::shell::testing::RecordedShellCalls();
  // Must hold before the loop, which uses the index of a call for its case as well: one call for
  // each case, in the same order.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].call, "ShellExecuteW");
    EXPECT_EQ(calls[i].verb, "");
    EXPECT_EQ(calls[i].item, cases[i].want) << cases[i].mode.name;
  }
}

}  // namespace
}  // namespace zx::skyfold::testing
