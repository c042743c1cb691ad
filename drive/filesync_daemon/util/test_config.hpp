#pragma once

// Helpers for tests that build a configuration: a module file with the built-in prod values,
// a scoped working folder and scoped environment variables.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "common/test_env.hpp"

namespace zx::util::testing {

// The prod values, plus an idle timeout, a test wait and a flag that prod does not check.
inline constexpr const char* kProdModuleConfigYaml = R"(asyncjobConfig:
  maxJobRunners: 4
  maxJobRetries: 10
  maxEditJobs: 8
  checkFileClosedInterval: 5s
  hardLockDuration: 8h
csclientConfig:
  maxParallelism: 10
  maxBulkUpdateActions: 200
  maxBlockUploadParallelism: 2
  uploadMaxRetries: 5
  defaultBlockSize: 2097152
filesyncConfig:
  minSubscribeSleep: 1s
  maxSubscribeSleep: 60s
  maxUploadFailures: 100
  syncStatusTrackerPollingPeriod: 15s
  syncerIdledTimedOut: 10m
uploadConfig:
  minRetryDuration: 1s
  maxRetryDuration: 600s
  maxFileUpdateParallelism: 4
  maxRetryCounts: 10
  maxWorkersCli: 4
integrationTestConfig:
  waitTimeout: 90s
featureFlagConfig:
  enableCollectionRename: true
)";

class ScopedChdir {
 public:
  explicit ScopedChdir(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedChdir() { std::filesystem::current_path(old_); }
  ScopedChdir(const ScopedChdir&) = delete;
  ScopedChdir& operator=(const ScopedChdir&) = delete;

 private:
  std::filesystem::path old_;
};

using zx::testing::ScopedEnv;

}  // namespace zx::util::testing
