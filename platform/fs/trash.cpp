/*
 * Moves a file or folder into a trash folder made of "files" for the items and "info" for their
 * records. MoveToTrash writes the record first, which claims the name, and then renames the item
 * to that same name. If a later step fails it removes the record, giving the name back.
 */
#include "platform/fs/trash.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "platform/fs/fs.hpp"

namespace zx::platform::fs {
namespace {

// Percent-encodes a path as the trash records keep it: everything but unreserved characters
// and "/".
std::string EncodePath(std::string_view path) {
  // "/a b" is kept as "/a%20b".
  static constexpr auto kKept = boost::urls::unreserved_chars + '/';
  return boost::urls::encode(path, kKept);
}

std::string NowText() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace

std::string DefaultTrashDir() {
  if (const char* d = std::getenv("XDG_DATA_HOME"); d != nullptr && *d != '\0') {
    return std::string(d) + "/Trash";
  }
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/Trash";
}

Result<std::string> MoveToTrash(std::string_view path, std::string_view trash_dir) {
  std::string trash = trash_dir.empty() ? DefaultTrashDir() : std::string(trash_dir);
  // Resolved before any folder is made, so a path that cannot be mapped leaves no trash folder
  // behind.
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  if (auto s = MkdirAll(trash + "/files"); !s) return fail(s.error());
  if (auto s = MkdirAll(trash + "/info"); !s) return fail(s.error());
  std::string base = Base(*native);
  // Reserve a name by creating its record exclusively; a taken name gets a counter.
  for (int n = 1; n < 10000; ++n) {
    // A second "a.txt" becomes "a.txt.2", the next "a.txt.3".
    std::string name = n == 1 ? base : fmt::format("{}.{}", base, n);
    std::string info_path = trash + "/info/" + name + ".trashinfo";
    // O_EXCL makes the check and the claim one step, so two processes cannot both get the name.
    int fd = ::open(info_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(MakePathError("open", info_path, ErrnoToSystemError(errno, "open", info_path)));
    }
    std::string record = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                     EncodePath(*native), NowText());
    // A short write counts as a failure too.
    bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::close(fd);
    std::string dest = trash + "/files/" + name;
    if (!written) {
      ::unlink(info_path.c_str());
      return fail(MakePathError("write", info_path, SystemError(kErrorAccessDenied)));
    }
    if (auto s = Rename(*native, dest); !s) {
      ::unlink(info_path.c_str());
      return fail(s.error());
    }
    // The name within the trash, which may differ from the item's own, and not a full path.
    return name;
  }
  return fail(MakePathError("trash", path, SystemError(kErrorAlreadyExists)));
}

}  // namespace zx::platform::fs
