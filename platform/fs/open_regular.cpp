#include "platform/fs/open_regular.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#include "platform/fs/errors.hpp"

namespace zx::platform::fs {
namespace {

// The folder the path's walk starts from (the volume's folder, "/" or the working folder) and
// the rest of the path below it.
struct Anchored {
  std::string root;
  std::string rest;
};

Result<Anchored> anchor(std::string_view path) {
  auto native = Resolve(path);
  if (!native) return fail(native.error());
  std::string root = "/";
  if (!IsNativePath(path)) {
    std::string volume = VolumeName(path);
    if (volume.empty()) {
      root = ".";
    } else {
      auto mapped = ToNative(volume + "\\");
      if (!mapped) return fail(mapped.error());
      root = *mapped;
    }
  }
  std::string rest = *native;
  if (root != "." && rest.starts_with(root)) rest = rest.substr(root.size());
  if (root == "." && rest.starts_with("./")) rest = rest.substr(2);
  while (rest.starts_with('/')) rest.erase(0, 1);
  if (rest.empty()) rest = ".";
  return Anchored{root, rest};
}

// Where the kernel has no openat2: open without following the last element, then check that
// what was opened is the path as written, on the root's own mount.
int openCheckedByPath(int dirfd, const Anchored& at, int flags) {
  int fd = ::openat(dirfd, at.rest.c_str(), flags | O_NOFOLLOW);
  if (fd < 0) return -1;
  std::array<char, 4096> real{};
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), real.data(), real.size() - 1);
  char* root_real = ::realpath(at.root.c_str(), nullptr);
  std::string expected = root_real != nullptr ? std::string(root_real) : std::string();
  ::free(root_real);
  if (expected != "/") expected += "/";
  expected += at.rest;
  struct stat root_st {}, st {};
  bool same = n > 0 && std::string_view(real.data(), static_cast<std::size_t>(n)) == expected &&
              ::fstat(dirfd, &root_st) == 0 && ::fstat(fd, &st) == 0 && st.st_dev == root_st.st_dev;
  if (!same) {
    ::close(fd);
    errno = ELOOP;
    return -1;
  }
  return fd;
}

int openNoLinks(const Anchored& at) {
  int dirfd = ::open(at.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return -1;
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  open_how how{};
  how.flags = kFlags;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
  int fd = static_cast<int>(::syscall(SYS_openat2, dirfd, at.rest.c_str(), &how, sizeof how));
  if (fd < 0 && (errno == ENOSYS || errno == EPERM)) fd = openCheckedByPath(dirfd, at, kFlags);
  int saved = errno;
  ::close(dirfd);
  errno = saved;
  return fd;
}

}  // namespace

Result<RegularFile> OpenRegularFile(std::string_view path) {
  auto at = anchor(path);
  if (!at) return fail(at.error().wrap("Error opening file"));
  int fd = openNoLinks(*at);
  if (fd < 0) {
    // A link or mount point on the way is the same refusal as a link at the end.
    if (errno == ELOOP || errno == EXDEV) return fail(kNotRegularFile);
    auto sys = ErrnoToSystemError(errno, "open", at->root + "/" + at->rest);
    return fail(MakePathError("open", path, sys).wrap("Error opening file"));
  }
  RegularFile out{File(fd, std::string(path)), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    auto sys = ErrnoToSystemError(errno, "stat", at->root + "/" + at->rest);
    return fail(MakePathError("stat", path, sys).wrap("Error stating file"));
  }
  if (!S_ISREG(st.st_mode)) return fail(kNotRegularFile);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  return out;
}

}  // namespace zx::platform::fs
