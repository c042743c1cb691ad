#include "platform/fs/state_dir.hpp"

#include <stdlib.h>

#include <filesystem>

#include <fmt/format.h>

namespace zx::platform::fs {
namespace {

Result<std::string> Made(std::string dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(fmt::format("create state folder {}: {}", dir, ec.message()));
  return dir;
}

}  // namespace

Result<std::string> WindowsStateDir() {
  const char* dir = ::getenv("ZX_WINDOWS_STATE_DIR");
  if (dir != nullptr && *dir != '\0') return Made(dir);
  const char* home = ::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("no state folder: neither ZX_WINDOWS_STATE_DIR nor HOME is set");
  return Made(std::string(home) + "/.zx-windows");
}

Result<std::string> WindowsStateSubdir(std::string_view name) {
  auto base = WindowsStateDir();
  if (!base) return base;
  return Made(*base + "/" + std::string(name));
}

}  // namespace zx::platform::fs
