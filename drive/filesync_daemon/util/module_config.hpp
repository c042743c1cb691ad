#pragma once

// The tunable limits of the job manager, the uploader, the sync engine and the
// collection-server client, and two feature flags, read once from "module_config.yaml".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "common/error.hpp"
#include "drive/filesync_daemon/util/mode.hpp"

namespace zx::util {

using Duration = std::chrono::nanoseconds;

struct AsyncJobConfigYaml {
  std::int64_t MaxJobRunners = 0;
  std::int64_t MaxJobRetries = 0;
  std::int64_t MaxEditJobs = 0;
  Duration CheckFileClosedInterval{0};
  Duration HardLockDuration{0};
  bool operator==(const AsyncJobConfigYaml&) const = default;
};

struct CsclientConfigYaml {
  std::int64_t MaxParallelism = 0;
  std::int64_t MaxBulkUpdateActions = 0;
  std::int64_t MaxBlockUploadParallelism = 0;
  std::int64_t UploadMaxRetries = 0;
  std::int64_t DefaultBlockSize = 0;
  bool operator==(const CsclientConfigYaml&) const = default;
};

struct FilesyncConfigYaml {
  Duration MinSubscribeSleep{0};
  Duration MaxSubscribeSleep{0};
  std::int64_t MaxUploadFailures = 0;
  Duration SyncStatusTrackerPollingPeriod{0};
  Duration SyncerIdledTimedOut{0};
  bool operator==(const FilesyncConfigYaml&) const = default;
};

struct UploaderConfigYaml {
  Duration MinRetryDuration{0};
  Duration MaxRetryDuration{0};
  std::int64_t MaxFileUpdateParallelism = 0;
  std::int64_t MaxRetryCounts = 0;
  std::int64_t MaxWorkersCli = 0;
  bool operator==(const UploaderConfigYaml&) const = default;
};

struct IntegrationTestConfigYaml {
  Duration WaitTimeout{0};
  bool operator==(const IntegrationTestConfigYaml&) const = default;
};

struct FeatureFlagConfig {
  bool EnableCollectionRename = false;
  bool EnableGetSyncStatusPathLogging = false;
  bool operator==(const FeatureFlagConfig&) const = default;
};

struct ModulesConfig {
  AsyncJobConfigYaml AsyncJobConfig;
  CsclientConfigYaml CsclientConfig;
  FilesyncConfigYaml FilesyncConfig;
  UploaderConfigYaml UploadConfig;
  IntegrationTestConfigYaml IntegrationTestConfig;
  util::FeatureFlagConfig FeatureFlagConfig;
};

using ModuleConfig = std::variant<AsyncJobConfigYaml, CsclientConfigYaml, FilesyncConfigYaml, UploaderConfigYaml,
                                  IntegrationTestConfigYaml, FeatureFlagConfig>;

inline constexpr std::string_view kModuleAsyncJob = "asyncjob";
inline constexpr std::string_view kModuleUpload = "upload";
inline constexpr std::string_view kModuleFilesync = "filesync";
inline constexpr std::string_view kModuleCsclient = "csclient";
inline constexpr std::string_view kModuleIntegrationTest = "integrationTest";
inline constexpr std::string_view kModuleFeatureFlag = "featureFlag";

inline constexpr std::string_view kModuleConfigFileName = "module_config.yaml";
inline constexpr zx::ErrorKind kErrViolateMaxLimit{"violate max limit value of module config"};
inline constexpr zx::ErrorKind kErrNonPositiveLimit{"module config limit must be positive"};

class ModuleConfigMapI {
 public:
  virtual ~ModuleConfigMapI() = default;
  virtual std::optional<ModuleConfig> RetrieveModuleConfig(std::string_view moduleName) const = 0;
  virtual void setModuleConfig(std::string moduleName, ModuleConfig moduleConfig) = 0;
};

// Filled once during start-up, read without locking afterwards.
class ModuleConfigMap final : public ModuleConfigMapI {
 public:
  std::optional<ModuleConfig> RetrieveModuleConfig(std::string_view moduleName) const override;
  void setModuleConfig(std::string moduleName, ModuleConfig moduleConfig) override;

 private:
  std::map<std::string, ModuleConfig, std::less<>> modules_;
};

// The values the program carries built in, which "prod" requires exactly.
ModulesConfig ProdModulesConfig();

// Stores the six sections under their module names.
void FillModuleConfigMap(ModuleConfigMapI& moduleConfigMap, const ModulesConfig& modules);

// Where the file is looked for from the working folder `cwd`.
std::filesystem::path ModuleConfigFilePath(const Mode& mode, const std::filesystem::path& cwd);

// Parses the YAML text; absent keys stay zero, unknown keys are ignored.
zx::Result<ModulesConfig> ParseModuleConfig(std::string_view yaml);

// Reads and parses the file into `result`: `file` when it is given, else the one found from the
// process's working folder. A missing file is named, with the ways to supply one.
zx::Status UnmarshalModuleConfig(ModulesConfig& result, const Mode& mode, std::string_view file = {});

// Checks a parsed file: in "prod" every checked value must equal its built-in value; in every
// mode each limit must be positive (a zero block size or worker count cannot work).
zx::Status CheckModuleConfig(const ModulesConfig& modules, const Mode& mode);

// Reads the file for `mode` (`file`, or the one found from the working folder), checks it and
// fills the map.
zx::Status LoadModuleConfig(ModuleConfigMapI& moduleConfigMap, const Mode& mode, std::string_view file = {});

// A consumer's own record from the map, with the two texts consumers report.
template <class T>
zx::Result<T> GetModuleConfig(const ModuleConfigMapI& moduleConfigMap, std::string_view moduleName) {
  auto found = moduleConfigMap.RetrieveModuleConfig(moduleName);
  if (!found) return zx::fail(fmt::format("failed to fetch module config: {}", moduleName));
  const T* record = std::get_if<T>(&*found);
  if (!record) return zx::fail(fmt::format("expected a struct of type {}", moduleName));
  return *record;
}

// The "featureFlag" record; logs both flags at information level.
zx::Result<FeatureFlagConfig> GetFeatureFlagConfig(const ModuleConfigMapI& moduleConfigMap);

}  // namespace zx::util
