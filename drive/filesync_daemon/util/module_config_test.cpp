#include "drive/filesync_daemon/util/module_config.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "drive/filesync_daemon/logging/test_support.hpp"
#include "drive/filesync_daemon/util/test_config.hpp"

namespace zx::util {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ModuleConfigFile, LookupFollowsWorkingFolderAndMode) {
  struct Case {
    const char* cwd;
    Mode mode;
    const char* want;
  };
  for (const Case& c : {
           Case{"/w/a/bin", {"prod", true, false}, "/w/a/module_config.yaml"},
           Case{"/w/a/scenario_tests", {"qa", false, false}, "/w/a/module_config.yaml"},
           Case{"/w/a/b", {"staging", true, false}, "/w/module_config.yaml"},
           Case{"/w/a/b", {"dev", false, true}, "/w/a/module_config.yaml"},
           Case{"/w/a/b", {"test", true, true}, "/w/module_config.yaml"},
           Case{"/w/a/b", {"prod", true, false}, "/w/a/b/module_config.yaml"},
           Case{"/w/a/b", {"dev", false, false}, "/w/a/b/module_config.yaml"},
           Case{"/w/a/b", {"dev2", true, false}, "/w/a/b/module_config.yaml"},
       }) {
    EXPECT_EQ(ModuleConfigFilePath(c.mode, c.cwd), fs::path(c.want)) << c.cwd << " " << c.mode.zembrixMode;
  }
}

TEST(ModuleConfigParse, ReadsEverySectionAndIgnoresUnknownKeys) {
  auto m = ParseModuleConfig(testing::kProdModuleConfigYaml + std::string("other: {x: 1}\n"));
  ASSERT_TRUE(m) << m.error().message();
  auto want = ProdModulesConfig();
  EXPECT_EQ(m->AsyncJobConfig, want.AsyncJobConfig);
  EXPECT_EQ(m->CsclientConfig, want.CsclientConfig);
  EXPECT_EQ(m->UploadConfig, want.UploadConfig);
  EXPECT_EQ(m->FilesyncConfig.SyncerIdledTimedOut, 10min);
  EXPECT_EQ(m->IntegrationTestConfig.WaitTimeout, 90s);
  EXPECT_TRUE(m->FeatureFlagConfig.EnableCollectionRename);

  auto empty = ParseModuleConfig("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->CsclientConfig.DefaultBlockSize, 0);
  EXPECT_FALSE(empty->FeatureFlagConfig.EnableGetSyncStatusPathLogging);

  for (const char* bad : {"csclientConfig: {maxParallelism: ten}", "uploadConfig: {minRetryDuration: 5 parsecs}",
                          "- a\n- b\n", "asyncjobConfig: [1, 2]", "featureFlagConfig: {enableCollectionRename: maybe}",
                          "csclientConfig: {maxParallelism: [1]"}) {
    EXPECT_FALSE(ParseModuleConfig(bad)) << bad;
  }
}

// The production values as the system fixes them, written out here rather than taken from the
// code under test: the built-in record, the repository's module_config.yaml and the tests' copy
// of it must all hold them.
TEST(ModuleConfigProd, ValuesAreTheSystemsOwn) {
  auto repository = [] {
    std::ifstream in(ZX_SOURCE_DIR "/module_config.yaml");
    std::stringstream text;
    text << in.rdbuf();
    return ParseModuleConfig(text.str());
  }();
  ASSERT_TRUE(repository) << repository.error().message();
  auto tests = ParseModuleConfig(testing::kProdModuleConfigYaml);
  ASSERT_TRUE(tests) << tests.error().message();
  for (const auto& [source, m] : {std::pair{"built in", ProdModulesConfig()}, std::pair{"module_config.yaml", *repository},
                                  std::pair{"tests' copy", *tests}}) {
    SCOPED_TRACE(source);
    const std::pair<const char*, std::int64_t> counts[] = {
        {"maxJobRunners", m.AsyncJobConfig.MaxJobRunners},
        {"maxJobRetries", m.AsyncJobConfig.MaxJobRetries},
        {"maxEditJobs", m.AsyncJobConfig.MaxEditJobs},
        {"maxParallelism", m.CsclientConfig.MaxParallelism},
        {"maxBulkUpdateActions", m.CsclientConfig.MaxBulkUpdateActions},
        {"maxBlockUploadParallelism", m.CsclientConfig.MaxBlockUploadParallelism},
        {"uploadMaxRetries", m.CsclientConfig.UploadMaxRetries},
        {"defaultBlockSize", m.CsclientConfig.DefaultBlockSize},
        {"maxUploadFailures", m.FilesyncConfig.MaxUploadFailures},
        {"maxFileUpdateParallelism", m.UploadConfig.MaxFileUpdateParallelism},
        {"maxRetryCounts", m.UploadConfig.MaxRetryCounts},
        {"maxWorkersCli", m.UploadConfig.MaxWorkersCli},
    };
    const std::int64_t wantCounts[] = {4, 10, 8, 10, 200, 2, 5, 2097152, 100, 4, 10, 4};
    for (std::size_t i = 0; i < std::size(counts); ++i) EXPECT_EQ(counts[i].second, wantCounts[i]) << counts[i].first;
    const std::pair<const char*, Duration> durations[] = {
        {"checkFileClosedInterval", m.AsyncJobConfig.CheckFileClosedInterval},
        {"hardLockDuration", m.AsyncJobConfig.HardLockDuration},
        {"minSubscribeSleep", m.FilesyncConfig.MinSubscribeSleep},
        {"maxSubscribeSleep", m.FilesyncConfig.MaxSubscribeSleep},
        {"syncStatusTrackerPollingPeriod", m.FilesyncConfig.SyncStatusTrackerPollingPeriod},
        {"minRetryDuration", m.UploadConfig.MinRetryDuration},
        {"maxRetryDuration", m.UploadConfig.MaxRetryDuration},
    };
    const Duration wantDurations[] = {5s, 8h, 1s, 60s, 15s, 1s, 600s};
    for (std::size_t i = 0; i < std::size(durations); ++i)
      EXPECT_EQ(durations[i].second, wantDurations[i]) << durations[i].first;
  }
}

TEST(ModuleConfigCheck, ProdRequiresTheBuiltInValuesExactly) {
  const Mode prod{"prod", false, false};
  EXPECT_TRUE(CheckModuleConfig(ProdModulesConfig(), prod));

  auto lower = ProdModulesConfig();
  lower.AsyncJobConfig.MaxJobRunners = 3;
  auto higher = ProdModulesConfig();
  higher.CsclientConfig.DefaultBlockSize *= 2;
  auto duration = ProdModulesConfig();
  duration.UploadConfig.MaxRetryDuration = 601s;
  for (const auto& m : {lower, higher, duration}) {
    auto st = CheckModuleConfig(m, prod);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "violate max limit value of module config");
    EXPECT_TRUE(CheckModuleConfig(m, Mode{"staging", false, false}));
  }

  auto free = ProdModulesConfig();
  free.FilesyncConfig.SyncerIdledTimedOut = 1h;
  free.FeatureFlagConfig.EnableCollectionRename = true;
  free.IntegrationTestConfig.WaitTimeout = 5s;
  EXPECT_TRUE(CheckModuleConfig(free, prod));

  EXPECT_EQ(CheckModuleConfig(ModulesConfig{}, prod).error().message(), "violate max limit value of module config");
}

TEST(ModuleConfigCheck, NonPositiveLimitsAreRefusedInEveryMode) {
  auto zeroBlock = ProdModulesConfig();
  zeroBlock.CsclientConfig.DefaultBlockSize = 0;
  auto st = CheckModuleConfig(zeroBlock, Mode{"dev", false, false});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(kErrNonPositiveLimit));
  EXPECT_EQ(st.error().message(), "invalid module config: csclientConfig.defaultBlockSize must be positive, got 0");

  auto negative = ProdModulesConfig();
  negative.CsclientConfig.MaxParallelism = -1;
  EXPECT_FALSE(CheckModuleConfig(negative, Mode{"qa", false, false}));

  auto zeroSleep = ProdModulesConfig();
  zeroSleep.FilesyncConfig.MinSubscribeSleep = 0s;
  EXPECT_FALSE(CheckModuleConfig(zeroSleep, Mode{"staging", false, false}));

  // A syncer that never idles out is a choice, not a broken limit.
  auto noIdle = ProdModulesConfig();
  noIdle.FilesyncConfig.SyncerIdledTimedOut = 0s;
  EXPECT_TRUE(CheckModuleConfig(noIdle, Mode{"dev", false, false}));
}

TEST(ModuleConfigLoad, FillsTheMapFromTheWorkingFolder) {
  logging::testing::TempDir dir;
  testing::ScopedChdir cd(dir.path);
  ModuleConfigMap map;
  auto missing = LoadModuleConfig(map, Mode{"dev", false, false});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("module_config.yaml"), std::string::npos);
  EXPECT_FALSE(LoadModuleConfig(map, Mode{"prod", false, false}));

  std::ofstream(dir.path / "module_config.yaml") << testing::kProdModuleConfigYaml;
  ASSERT_TRUE(LoadModuleConfig(map, Mode{"prod", false, false}));
  auto cs = GetModuleConfig<CsclientConfigYaml>(map, kModuleCsclient);
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->DefaultBlockSize, 2097152);
  auto ff = GetFeatureFlagConfig(map);
  ASSERT_TRUE(ff);
  EXPECT_TRUE(ff->EnableCollectionRename);
  for (auto name : {kModuleAsyncJob, kModuleUpload, kModuleFilesync, kModuleIntegrationTest}) {
    EXPECT_TRUE(map.RetrieveModuleConfig(name).has_value()) << name;
  }

  auto wrong = GetModuleConfig<UploaderConfigYaml>(map, kModuleCsclient);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "expected a struct of type csclient");
  ModuleConfigMap none;
  EXPECT_EQ(GetFeatureFlagConfig(none).error().message(), "failed to fetch module config: featureFlag");
}

}  // namespace
}  // namespace zx::util
