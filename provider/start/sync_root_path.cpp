/*
 * Works out where a user's sync root lies, without creating anything there. A non-empty override
 * variable names the parent folder, which must exist and be a directory that can be opened;
 * otherwise the home folder is the parent and is not checked here. The home folder is looked up
 * once and kept under a mutex, while the override is read afresh at each call. Either way the
 * user's own folder name is appended last.
 */
#include <cstdlib>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/start/startup.hpp"

namespace zx::skyfold::start {

namespace {

constexpr const char* kSyncRootDirVariable = "ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR";

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::mutex homeMu;
std::optional<std::string> cachedHome;

zx::Result<std::string> homeDir() {
  std::lock_guard lock(homeMu);
  // Later changes to the environment go unseen until ForgetHomeDir. Failures are not kept, so the
  // next call tries again.
  if (cachedHome) return *cachedHome;
  std::string home = env("HOME");
  if (home.empty()) home = env("USERPROFILE");
  if (home.empty()) {
    std::string drive = env("HOMEDRIVE"), path = env("HOMEPATH");
    if (drive.empty() || path.empty()) return zx::fail("HOMEDRIVE, HOMEPATH, or USERPROFILE are blank");
    home = drive + path;
  }
  cachedHome = home;
  return home;
}

std::string syncRootName(std::string_view userID) { return fmt::format("{}-{}", "Zembrix", userID); }

}  // namespace

namespace testing {
void ForgetHomeDir() {
  std::lock_guard lock(homeMu);
  cachedHome.reset();
}
}  // namespace testing

zx::Result<std::string> GetSyncRootPath(std::string_view userID) {
  // env() returns an empty string for an unset variable too, so set-but-empty means no override.
  if (!env(kSyncRootDirVariable).empty()) return getSyncRootPathDirFromEnv(userID);
  auto home = homeDir();
  if (!home) return zx::fail(home.error().wrap("failed to get home directory"));
  return platform::fs::Join(*home, syncRootName(userID));
}

zx::Result<std::string> getSyncRootPathDirFromEnv(std::string_view userID) {
  const std::string dir = env(kSyncRootDirVariable);
  auto exists = osutil::Exists(dir);
  if (!exists) return zx::fail(exists.error().wrap_as(fmt::format("failed to check if path exists: {}", dir)));
  if (!*exists) return zx::fail(fmt::format("path does not exist: {}", dir));
  if (auto verified = verifyPathOpenPermission(dir); !verified) {
    return zx::fail(verified.error().wrap_as(fmt::format("failed to verify open permission for path: {}", dir)));
  }
  return platform::fs::Join(dir, syncRootName(userID));
}

zx::Status verifyPathOpenPermission(std::string_view path) {
  auto info = platform::fs::Stat(path);
  if (!info) return zx::fail(info.error().wrap_as(fmt::format("failed to stat path: {}", path)));
  if (!info->is_dir) return zx::fail(fmt::format("path is not a directory: {}", path));
  // Stat alone does not show that the folder can be read, so it is opened once and closed again.
  auto opened = platform::fs::Open(path, platform::fs::kRead);
  if (!opened) return zx::fail(opened.error().wrap_as(fmt::format("failed to open path: {}", path)));
  (void)opened->Close();
  return {};
}

}  // namespace zx::skyfold::start
