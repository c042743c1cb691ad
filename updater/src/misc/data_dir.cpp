#include "updater/src/misc/data_dir.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "platform/fs/paths.hpp"

namespace zx::updater::misc {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kFixedDataDir = "C:/ZembrixData/updater";

// What lies in the data folder that the service opens or writes.
constexpr std::array<std::string_view, 7> kEntriesInside{
    "logs", "store", "certificates", "store/preferences", "store/journal", "store/packages",
    "certificates/cacert.pem"};

bool exists_at(const std::string& native) {
  struct stat st {};
  return ::lstat(native.c_str(), &st) == 0;
}

// A folder, not a link, owned by this account or the administrators, writable by nobody else.
Status check_protected(const std::string& native) {
  struct stat st {};
  if (::lstat(native.c_str(), &st) != 0) return fail(fmt::format("{}: {}", native, std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a link", native));
  if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} is not a folder", native));
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return fail(fmt::format("{} is owned by another user", native));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(fmt::format("{} is writable by other users", native));
  return {};
}

Status check_data_dir(const std::string& native) {
  auto parent = fs::Dir(native);
  for (const std::string& folder : {parent, native}) {
    if (auto ok = check_protected(folder); !ok) return ok;
  }
  for (std::string_view entry : kEntriesInside) {
    struct stat st {};
    const std::string path = native + "/" + std::string(entry);
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(fmt::format("{} is a link", path));
  }
  return {};
}

// Creates every missing folder of the path, writable by this account alone.
Status create_protected(const std::string& native) {
  std::string prefix;
  for (std::size_t i = 0; i <= native.size(); ++i) {
    if (i < native.size() && native[i] != '/') continue;
    prefix = native.substr(0, i);
    if (prefix.empty() || exists_at(prefix)) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(fmt::format("failed to create data folder {}: {}", prefix, std::strerror(errno)));
    }
    ::chmod(prefix.c_str(), 0755);  // whatever the umask let through
  }
  return {};
}

}  // namespace

Result<std::string> default_data_dir() {
  if (auto fixed = fs::ToNative(kFixedDataDir); fixed && exists_at(*fixed) && check_data_dir(*fixed)) {
    return std::string(kFixedDataDir);
  }
  const char* program_data = ::getenv("PROGRAMDATA");
  if (program_data == nullptr || *program_data == '\0') {
    return fail("no default data folder: the environment variable PROGRAMDATA is not set");
  }
  const std::string dir = fs::Join(fs::Join(program_data, "ZembrixData"), "updater");
  auto native = fs::ToNative(dir);
  if (!native) return fail(native.error().wrap(fmt::format("no default data folder {}", dir)));
  if (auto made = create_protected(*native); !made) return fail(made.error());
  if (auto ok = check_data_dir(*native); !ok) {
    return fail(ok.error().wrap(fmt::format("refusing unprotected data folder {}", dir)));
  }
  return dir;
}

}  // namespace zx::updater::misc
