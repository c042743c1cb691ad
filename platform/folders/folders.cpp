#include "platform/folders/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace zx::platform::folders {
namespace {

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

std::string Join(const std::string& base, const char* rel) { return (std::filesystem::path(base) / rel).string(); }

}  // namespace

zx::Result<std::string> UserHomeDir() {
  if (const char* home = Env("HOME")) return std::string(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return std::string(found->pw_dir);
  }
  return zx::fail("$HOME is not defined");
}

zx::Result<std::string> UserCacheDir() {
  if (const char* dir = Env("XDG_CACHE_HOME")) return std::string(dir);
  if (const char* home = Env("HOME")) return Join(home, ".cache");
  return zx::fail("neither $XDG_CACHE_HOME nor $HOME are defined");
}

zx::Result<std::string> LocalAppData() {
  if (const char* dir = Env("LOCALAPPDATA")) return std::string(dir);
  if (const char* dir = Env("XDG_DATA_HOME")) return std::string(dir);
  if (const char* home = Env("HOME")) return Join(home, ".local/share");
  return zx::fail("LocalAppData is not defined");
}

}  // namespace zx::platform::folders
