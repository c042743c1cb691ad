#include "drive/filesync_daemon/filesync/syncer_manager.hpp"

#include <gtest/gtest.h>

namespace zx::filesync {
namespace {

TEST(SyncerCollID, LinkFoldersBelongToTheDefaultCollectionTheirContentToTheLinkedOne) {
  const ID def = *collection::NewID();
  const ID team = *collection::NewID();
  RootPaths roots;
  EXPECT_EQ(getSyncerCollID(R"(C:\Zembrix\any.txt)", roots, def), def);
  roots.Store(R"(C:\Zembrix\Team)", team);
  struct Case {
    const char* path;
    ID want;
  };
  for (const auto& c : {Case{R"(C:\Zembrix\Team)", def}, Case{R"(C:\Zembrix\Team\a\b.txt)", team},
                        Case{R"(C:\Zembrix\Teams\b.txt)", def}, Case{R"(C:\Zembrix\other.txt)", def}})
    EXPECT_EQ(getSyncerCollID(c.path, roots, def), c.want) << c.path;
}

TEST(FilesyncConfig, MissingWrongTypedAndNonPositiveIdleTimeOutsAreRefused) {
  util::ModuleConfigMap modules;
  auto missing = getFilesyncConfig(modules);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to fetch module config: filesync");
  modules.setModuleConfig("filesync", util::FeatureFlagConfig{});
  auto wrong = getFilesyncConfig(modules);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected struct of type filesync");
  auto record = util::ProdModulesConfig().FilesyncConfig;
  record.SyncerIdledTimedOut = std::chrono::seconds(0);
  modules.setModuleConfig("filesync", record);
  EXPECT_FALSE(getFilesyncConfig(modules));
  record.SyncerIdledTimedOut = std::chrono::minutes(5);
  modules.setModuleConfig("filesync", record);
  auto ok = getFilesyncConfig(modules);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->syncerIdledTimedOut, std::chrono::minutes(5));
  EXPECT_EQ(ok->maxUploadFailures, record.MaxUploadFailures);
}

}  // namespace
}  // namespace zx::filesync
