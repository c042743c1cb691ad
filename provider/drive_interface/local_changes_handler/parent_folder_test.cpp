// The parent-folder test for a run of Create jobs: a placeholder folder's answer serves the jobs
// that follow, but a folder put in its place, or a plain folder, is read afresh.

#include "provider/drive_interface/local_changes_handler/parent_folder.hpp"

#include <gtest/gtest.h>

#include "platform/fs/fs.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::local_changes_handler {
namespace {

namespace fs = platform::fs;
using cldapi::testing::kConnectedRoot;

cldapi::EntryInfoRequest FolderEntry(std::uint8_t seed) {
  cldapi::EntryInfoRequest e;
  e.DriveFSType = "DIR";
  e.Info.CollUUID.fill(10);
  e.Info.ParentUUID.fill(seed);
  e.Info.EntryUUID.fill(static_cast<std::uint8_t>(seed + 1));
  e.Info.MaintainerUUID.fill(12);
  e.Info.Version.assign(32, seed);
  e.Info.HasBeenCreatedOnServer = "1";
  e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return e;
}

TEST(RecentParentFolder, ServesAPlaceholderFolderButSeesAnyOtherFolderAtOnce) {
  cldapi::testing::ConnectedRoot root;
  ASSERT_TRUE(root.Connect().has_value());
  cldapi::testing::RecordedLog log;
  auto made = placeholder::CreateAPlaceholder(kConnectedRoot, {FolderEntry(20), "Projects", 0, 0}, log.Entry());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const std::string folder = root.Path("Projects");

  recentParentFolder recent;
  for (int job = 0; job < 3; ++job) {
    auto facts = recent.Of(folder);
    ASSERT_TRUE(facts.has_value()) << facts.error().message();
    EXPECT_TRUE(facts->IsPlaceholder);
    ASSERT_TRUE(facts->EntryInfo.has_value());
    EXPECT_EQ(facts->EntryInfo->Info.EntryUUID, FolderEntry(20).Info.EntryUUID);
  }

  // A plain folder put in its place (as a user replacing it does) is no placeholder.
  ASSERT_TRUE(fs::Rename(folder, root.Path("Projects-old")).has_value());
  ASSERT_TRUE(fs::MkdirAll(folder).has_value());
  auto replaced = recent.Of(folder);
  ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
  EXPECT_FALSE(replaced->IsPlaceholder);

  // A plain folder's answer is not kept: once converted, the next job sees it.
  ASSERT_TRUE(fs::Remove(folder).has_value());
  made = placeholder::CreateAPlaceholder(kConnectedRoot, {FolderEntry(30), "Projects", 0, 0}, log.Entry());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto converted = recent.Of(folder);
  ASSERT_TRUE(converted.has_value());
  EXPECT_TRUE(converted->IsPlaceholder);
  ASSERT_TRUE(converted->EntryInfo.has_value());
  EXPECT_EQ(converted->EntryInfo->Info.EntryUUID, FolderEntry(30).Info.EntryUUID);

  // A folder that is gone fails as the plain test does.
  ASSERT_TRUE(fs::Rename(folder, root.Path("Projects-gone")).has_value());
  EXPECT_FALSE(recent.Of(folder).has_value());
}

}  // namespace
}  // namespace zx::skyfold::local_changes_handler
