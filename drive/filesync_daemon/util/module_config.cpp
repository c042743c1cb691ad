/*
 * Loads the tunable limits from a YAML file, checks them and hands them out per module.
 * LoadModuleConfig runs the steps in order: UnmarshalModuleConfig finds and reads the file,
 * ParseModuleConfig turns its sections into a ModulesConfig, CheckModuleConfig tests the values,
 * and FillModuleConfigMap stores each record under its module name. Keys missing from the file
 * stay zero through parsing; it is the check that rejects a zero limit. Consumers then take their
 * record from the map by name and type.
 */
#include "drive/filesync_daemon/util/module_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "drive/filesync_daemon/logging/logging.hpp"
#include "common/duration.hpp"

namespace zx::util {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// Shared by the readers so that a bad value is named by section and key, as in "module config:
// uploadConfig.maxRetryCounts: not an integer".
zx::Error KeyError(std::string_view section, std::string_view key, std::string_view what) {
  return zx::Error(fmt::format("module config: {}.{}: {}", section, key, what));
}

// Reads one key of a section into `out`; an absent or null key leaves it as it is.
zx::Status ReadInt(const YAML::Node& sec, std::string_view section, const char* key, std::int64_t& out) {
  YAML::Node n = sec[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) return zx::fail(KeyError(section, key, "not an integer"));
  try {
    out = n.as<std::int64_t>();
  } catch (const YAML::Exception&) {
    return zx::fail(KeyError(section, key, fmt::format("cannot read \"{}\" as an integer", n.Scalar())));
  }
  return {};
}

// Takes two forms: 5000 becomes 5000 nanoseconds, while "5s" fails the integer conversion, drops
// through the empty handler and goes to the duration parser. As in ReadInt, an absent or null key
// leaves `out` alone.
zx::Status ReadDuration(const YAML::Node& sec, std::string_view section, const char* key, Duration& out) {
  YAML::Node n = sec[key];
  if (!n || n.IsNull()) return {};
  if (!n.IsScalar()) return zx::fail(KeyError(section, key, "not a duration"));
  // A bare integer is a count of nanoseconds, as the file's duration type reads it.
  try {
    out = Duration(n.as<std::int64_t>());
    return {};
  } catch (const YAML::Exception&) {
  }
  auto d = zx::duration::parse(n.Scalar());
  if (!d) return zx::fail(KeyError(section, key, d.error().message()));
  out = *d;
  return {};
}

zx::Status ReadBool(const YAML::Node& sec, std::string_view section, const char* key, bool& out) {
  YAML::Node n = sec[key];
  if (!n || n.IsNull()) return {};
  try {
    // yaml-cpp also converts words such as yes, no, on and off here, not just true and false.
    out = n.as<bool>();
  } catch (const YAML::Exception&) {
    return zx::fail(KeyError(section, key, fmt::format("cannot read \"{}\" as a truth value", n.Scalar())));
  }
  return {};
}

// A section that is absent or empty leaves its record zero; anything but a mapping is an error.
zx::Result<YAML::Node> Section(const YAML::Node& root, const char* name) {
  YAML::Node sec = root[name];
  // The empty map lets the readers run as usual and find no keys, so the caller needs no special
  // case.
  if (!sec || sec.IsNull()) return YAML::Node(YAML::NodeType::Map);
  if (!sec.IsMap()) return zx::fail(fmt::format("module config: {}: not a mapping", name));
  return sec;
}

// Leaves the enclosing function on a failed read. The error is wrapped again because the readers
// return a Status while ParseModuleConfig returns a Result; the do-while makes the macro a single
// statement.
#define ZX_TRY(expr)                       \
  do {                                     \
    if (auto st_ = (expr); !st_) return zx::fail(st_.error()); \
  } while (0)

// One value to check with its dotted name for the error text; durations are held as nanosecond
// counts.
struct Limit {
  // Views a string literal, so it stays valid after Limits returns.
  std::string_view name;
  std::int64_t value;
};

// Every limit a consumer loops, sizes or divides by; the syncer idle timeout is not one (zero
// there means a syncer is never unloaded for idleness) and the test and flag sections hold none.
std::vector<Limit> Limits(const ModulesConfig& m) {
  // A new limit is checked for being positive only if it is listed here, and the order decides
  // which bad one is reported first.
  return {
      {"asyncjobConfig.maxJobRunners", m.AsyncJobConfig.MaxJobRunners},
      {"asyncjobConfig.maxJobRetries", m.AsyncJobConfig.MaxJobRetries},
      {"asyncjobConfig.maxEditJobs", m.AsyncJobConfig.MaxEditJobs},
      {"asyncjobConfig.checkFileClosedInterval", m.AsyncJobConfig.CheckFileClosedInterval.count()},
      {"asyncjobConfig.hardLockDuration", m.AsyncJobConfig.HardLockDuration.count()},
      {"csclientConfig.maxParallelism", m.CsclientConfig.MaxParallelism},
      {"csclientConfig.maxBulkUpdateActions", m.CsclientConfig.MaxBulkUpdateActions},
      {"csclientConfig.maxBlockUploadParallelism", m.CsclientConfig.MaxBlockUploadParallelism},
      {"csclientConfig.uploadMaxRetries", m.CsclientConfig.UploadMaxRetries},
      {"csclientConfig.defaultBlockSize", m.CsclientConfig.DefaultBlockSize},
      {"filesyncConfig.minSubscribeSleep", m.FilesyncConfig.MinSubscribeSleep.count()},
      {"filesyncConfig.maxSubscribeSleep", m.FilesyncConfig.MaxSubscribeSleep.count()},
      {"filesyncConfig.maxUploadFailures", m.FilesyncConfig.MaxUploadFailures},
      {"filesyncConfig.syncStatusTrackerPollingPeriod", m.FilesyncConfig.SyncStatusTrackerPollingPeriod.count()},
      {"uploadConfig.minRetryDuration", m.UploadConfig.MinRetryDuration.count()},
      {"uploadConfig.maxRetryDuration", m.UploadConfig.MaxRetryDuration.count()},
      {"uploadConfig.maxFileUpdateParallelism", m.UploadConfig.MaxFileUpdateParallelism},
      {"uploadConfig.maxRetryCounts", m.UploadConfig.MaxRetryCounts},
      {"uploadConfig.maxWorkersCli", m.UploadConfig.MaxWorkersCli},
  };
}

}  // namespace

std::optional<ModuleConfig> ModuleConfigMap::RetrieveModuleConfig(std::string_view moduleName) const {
  // The map's transparent comparison allows a lookup by string_view without building a string.
  auto it = modules_.find(moduleName);
  if (it == modules_.end()) return std::nullopt;
  return it->second;
}

void ModuleConfigMap::setModuleConfig(std::string moduleName, ModuleConfig moduleConfig) {
  // Storing under a name already present replaces the earlier record.
  modules_.insert_or_assign(std::move(moduleName), std::move(moduleConfig));
}

ModulesConfig ProdModulesConfig() {
  ModulesConfig m;
  // These lists fill the fields by position, in the order the header declares them. Reordering two
  // fields of the same type there would still compile but swap their values here.
  m.AsyncJobConfig = {4, 10, 8, 5s, 8h};
  m.CsclientConfig = {10, 200, 2, 5, 2097152};
  m.FilesyncConfig = {1s, 60s, 100, 15s, Duration(0)};
  m.UploadConfig = {1s, 600s, 4, 10, 4};
  return m;
}

void FillModuleConfigMap(ModuleConfigMapI& map, const ModulesConfig& m) {
  // GetModuleConfig asks for a record by both name and type, so each name must keep the type
  // stored here; another type under the same name makes the consumer's fetch fail.
  map.setModuleConfig(std::string(kModuleAsyncJob), m.AsyncJobConfig);
  map.setModuleConfig(std::string(kModuleUpload), m.UploadConfig);
  map.setModuleConfig(std::string(kModuleFilesync), m.FilesyncConfig);
  map.setModuleConfig(std::string(kModuleCsclient), m.CsclientConfig);
  map.setModuleConfig(std::string(kModuleIntegrationTest), m.IntegrationTestConfig);
  map.setModuleConfig(std::string(kModuleFeatureFlag), m.FeatureFlagConfig);
}

fs::path ModuleConfigFilePath(const Mode& mode, const fs::path& cwd) {
  fs::path dir = cwd;
  // A path such as /r/bin/ has an empty filename, which would hide the "bin" match below.
  if (dir.has_filename() == false && dir.has_parent_path()) dir = dir.parent_path();  // trailing separator
  const std::string last = dir.filename().string();
  if (last == "scenario_tests" || last == "bin") return dir.parent_path() / kModuleConfigFileName;
  const std::string& name = mode.ZembrixMode();
  if (name == "dev" || name == "test" || name == "staging") {
    // Unit tests go up two folders, so /r/a/b gives /r/module_config.yaml, and integration tests
    // go up one. With both flags set, the unit test rule wins.
    if (mode.isUnitTest) return dir.parent_path().parent_path() / kModuleConfigFileName;
    if (mode.isIntegrationTest) return dir.parent_path() / kModuleConfigFileName;
  }
  return dir / kModuleConfigFileName;
}

// Stops at the first bad section or key and returns its error, so a partly filled record never
// reaches the caller.
zx::Result<ModulesConfig> ParseModuleConfig(std::string_view yaml) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return zx::fail(fmt::format("module config: {}", e.what()));
  }
  ModulesConfig m;
  // An empty document is not an error here; it yields the all-zero record, which CheckModuleConfig
  // then turns down.
  if (!root || root.IsNull()) return m;
  if (!root.IsMap()) return zx::fail("module config: the file is not a mapping");

  auto aj = Section(root, "asyncjobConfig");
  if (!aj) return zx::fail(aj.error());
  ZX_TRY(ReadInt(*aj, "asyncjobConfig", "maxJobRunners", m.AsyncJobConfig.MaxJobRunners));
  ZX_TRY(ReadInt(*aj, "asyncjobConfig", "maxJobRetries", m.AsyncJobConfig.MaxJobRetries));
  ZX_TRY(ReadInt(*aj, "asyncjobConfig", "maxEditJobs", m.AsyncJobConfig.MaxEditJobs));
  ZX_TRY(ReadDuration(*aj, "asyncjobConfig", "checkFileClosedInterval", m.AsyncJobConfig.CheckFileClosedInterval));
  ZX_TRY(ReadDuration(*aj, "asyncjobConfig", "hardLockDuration", m.AsyncJobConfig.HardLockDuration));

  auto cs = Section(root, "csclientConfig");
  if (!cs) return zx::fail(cs.error());
  ZX_TRY(ReadInt(*cs, "csclientConfig", "maxParallelism", m.CsclientConfig.MaxParallelism));
  ZX_TRY(ReadInt(*cs, "csclientConfig", "maxBulkUpdateActions", m.CsclientConfig.MaxBulkUpdateActions));
  ZX_TRY(ReadInt(*cs, "csclientConfig", "maxBlockUploadParallelism", m.CsclientConfig.MaxBlockUploadParallelism));
  ZX_TRY(ReadInt(*cs, "csclientConfig", "uploadMaxRetries", m.CsclientConfig.UploadMaxRetries));
  ZX_TRY(ReadInt(*cs, "csclientConfig", "defaultBlockSize", m.CsclientConfig.DefaultBlockSize));

  auto fsy = Section(root, "filesyncConfig");
  if (!fsy) return zx::fail(fsy.error());
  ZX_TRY(ReadDuration(*fsy, "filesyncConfig", "minSubscribeSleep", m.FilesyncConfig.MinSubscribeSleep));
  ZX_TRY(ReadDuration(*fsy, "filesyncConfig", "maxSubscribeSleep", m.FilesyncConfig.MaxSubscribeSleep));
  ZX_TRY(ReadInt(*fsy, "filesyncConfig", "maxUploadFailures", m.FilesyncConfig.MaxUploadFailures));
  ZX_TRY(ReadDuration(*fsy, "filesyncConfig", "syncStatusTrackerPollingPeriod",
                      m.FilesyncConfig.SyncStatusTrackerPollingPeriod));
  // Zero is a valid value for this key, so it is left out of Limits.
  ZX_TRY(ReadDuration(*fsy, "filesyncConfig", "syncerIdledTimedOut", m.FilesyncConfig.SyncerIdledTimedOut));

  auto up = Section(root, "uploadConfig");
  if (!up) return zx::fail(up.error());
  ZX_TRY(ReadDuration(*up, "uploadConfig", "minRetryDuration", m.UploadConfig.MinRetryDuration));
  ZX_TRY(ReadDuration(*up, "uploadConfig", "maxRetryDuration", m.UploadConfig.MaxRetryDuration));
  ZX_TRY(ReadInt(*up, "uploadConfig", "maxFileUpdateParallelism", m.UploadConfig.MaxFileUpdateParallelism));
  ZX_TRY(ReadInt(*up, "uploadConfig", "maxRetryCounts", m.UploadConfig.MaxRetryCounts));
  ZX_TRY(ReadInt(*up, "uploadConfig", "maxWorkersCli", m.UploadConfig.MaxWorkersCli));

  auto it = Section(root, "integrationTestConfig");
  if (!it) return zx::fail(it.error());
  // CheckModuleConfig looks at neither this section nor the feature flags, so their values pass as
  // read, even in "prod".
  ZX_TRY(ReadDuration(*it, "integrationTestConfig", "waitTimeout", m.IntegrationTestConfig.WaitTimeout));

  auto ff = Section(root, "featureFlagConfig");
  if (!ff) return zx::fail(ff.error());
  ZX_TRY(ReadBool(*ff, "featureFlagConfig", "enableCollectionRename", m.FeatureFlagConfig.EnableCollectionRename));
  ZX_TRY(ReadBool(*ff, "featureFlagConfig", "enableGetSyncStatusPathLogging",
                  m.FeatureFlagConfig.EnableGetSyncStatusPathLogging));
  return m;
}

// An empty `named` means the file is searched for from the working folder. `result` is assigned
// only after a successful parse and keeps its old value on failure.
zx::Status UnmarshalModuleConfig(ModulesConfig& result, const Mode& mode, std::string_view named) {
  fs::path file(named);
  if (named.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) return zx::fail(fmt::format("getwd: {}", ec.message()));
    file = ModuleConfigFilePath(mode, cwd);
  }
  std::ifstream in(file, std::ios::binary);
  // Only a file that was searched for gets the long hint; a missing file that the caller named
  // gets the plain open error below.
  if (!in && errno == ENOENT && named.empty()) {
    return zx::fail(fmt::format("no module configuration {}: run the command in a folder that holds {} (a stack's "
                                "folder, where `source ./env` is run) or name the file with --config",
                                file.string(), kModuleConfigFileName));
  }
  if (!in) return zx::fail(fmt::format("open {}: {}", file.string(), std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  // The test is on the input stream, because copying an empty file sets the fail bit on `text`
  // alone, and an empty file is left to the parser.
  if (in.bad()) return zx::fail(fmt::format("read {}: {}", file.string(), std::strerror(errno)));
  auto parsed = ParseModuleConfig(text.str());
  if (!parsed) return zx::fail(parsed.error());
  result = *parsed;
  return {};
}

zx::Status CheckModuleConfig(const ModulesConfig& m, const Mode& mode) {
  if (mode.ZembrixMode() == "prod") {
    const ModulesConfig want = ProdModulesConfig();
    // Works on a copy, so the caller's idle timeout stays as configured while the comparison
    // ignores it.
    FilesyncConfigYaml fsync = m.FilesyncConfig;
    fsync.SyncerIdledTimedOut = want.FilesyncConfig.SyncerIdledTimedOut;  // not checked
    // Values are compared, not their spelling: "600s", "10m" and 600000000000 all match the
    // built-in maxRetryDuration.
    if (!(m.UploadConfig == want.UploadConfig) || !(fsync == want.FilesyncConfig) ||
        !(m.AsyncJobConfig == want.AsyncJobConfig) || !(m.CsclientConfig == want.CsclientConfig)) {
      return zx::fail(kErrViolateMaxLimit);
    }
  }
  // Runs in "prod" as well. A file without maxEditJobs leaves it 0, so outside "prod" the error
  // names asyncjobConfig.maxEditJobs and "got 0".
  for (const Limit& l : Limits(m)) {
    if (l.value <= 0) {
      return zx::fail(zx::Error(kErrNonPositiveLimit, fmt::format("invalid module config: {} must be positive, got {}",
                                                                  l.name, l.value)));
    }
  }
  return {};
}

// The map is filled last, so a file that cannot be read, parsed or accepted leaves it untouched.
zx::Status LoadModuleConfig(ModuleConfigMapI& moduleConfigMap, const Mode& mode, std::string_view file) {
  ModulesConfig m;
  if (auto st = UnmarshalModuleConfig(m, mode, file); !st) return st;
  if (auto st = CheckModuleConfig(m, mode); !st) return st;
  FillModuleConfigMap(moduleConfigMap, m);
  return {};
}

zx::Result<FeatureFlagConfig> GetFeatureFlagConfig(const ModuleConfigMapI& moduleConfigMap) {
  auto ff = GetModuleConfig<FeatureFlagConfig>(moduleConfigMap, kModuleFeatureFlag);
  // A record that is missing or of another type is returned as an error before anything is logged.
  if (!ff) return ff;
  logging::Entry()
      .WithField("EnableCollectionRename", ff->EnableCollectionRename)
      .WithField("EnableGetSyncStatusPathLogging", ff->EnableGetSyncStatusPathLogging)
      .Info("[FEATURE_FLAG_CONFIG]");
  return ff;
}

}  // namespace zx::util
