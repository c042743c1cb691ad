/*
 * Chooses the state folder from the environment and creates it on request. WindowsStateDirPath
 * only builds the path, and Made does the disk work, so a caller can learn the place without
 * leaving a folder behind.
 */
#include "platform/fs/state_dir.hpp"

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

namespace zx::platform::fs {
namespace {

// A folder that already exists is no error, so repeated calls are fine.
Result<std::string> Made(std::string dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create state folder {}: {}", dir, ec.message()));
  return dir;
}

Result<std::string> WindowsStateDirPath() {
  const char* dir = ::getenv("ZX_WINDOWS_STATE_DIR");
  // A variable set to nothing counts as unset.
  if (dir != nullptr && *dir != '\0') return std::string(dir);
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("no state folder: neither ZX_WINDOWS_STATE_DIR nor HOME is set");
  return std::string(home) + "/.zx-windows";
}

}  // namespace

Result<std::string> WindowsStateDir() {
  auto dir = WindowsStateDirPath();
  if (!dir) return dir;
  return Made(std::move(*dir));
}

Result<std::string> WindowsStateSubdir(std::string_view name) {
  auto base = WindowsStateDir();
  if (!base) return base;
  return Made(*base + "/" + std::string(name));
}

Result<std::string> WindowsStateSubdirPath(std::string_view name) {
  auto base = WindowsStateDirPath();
  if (!base) return base;
  return *base + "/" + std::string(name);
}

}  // namespace zx::platform::fs
