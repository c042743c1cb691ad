/*
 * Enforces Windows share modes between opens, across threads and processes, with byte locks on one
 * lock file per file identity. TakeShare takes the guard byte, lets Check look for conflicting
 * holders, lets Hold record this open's access and denials, and then drops the guard. The
 * descriptor it returns carries those locks, so the share lasts until that descriptor is closed.
 */
#include "platform/win32/share_lock.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/fs/errors.hpp"
#include "platform/fs/state_dir.hpp"
#include "platform/win32/file.hpp"

namespace zx::platform::win32 {
namespace {

// Byte 0 serialises the check and the taking; then one byte per kind for "has this access" and
// one for "denies this access".
constexpr off_t kGuard = 0;
constexpr off_t kHasBase = 1;
// Bytes 1 to 3 say read, write or delete access is held, and bytes 4 to 6 that it is denied.
// GENERIC_READ with FILE_SHARE_READ locks byte 1, then 5 and 6; a later GENERIC_WRITE open finds
// byte 5 locked and is refused.
constexpr off_t kDeniesBase = 4;

struct Kind {
  DWORD access_bits;
  DWORD share_bit;
};
constexpr std::array<Kind, 3> kKinds{{
    {FILE_READ_DATA | FILE_EXECUTE | GENERIC_READ | GENERIC_EXECUTE | GENERIC_ALL, FILE_SHARE_READ},
    {FILE_WRITE_DATA | FILE_APPEND_DATA | GENERIC_WRITE | GENERIC_ALL, FILE_SHARE_WRITE},
    {DELETE | GENERIC_ALL, FILE_SHARE_DELETE},
}};

// These locks belong to the open file description, not the process, so two opens within one
// program conflict as two programs would.
int Lock(int fd, short type, off_t byte, bool wait) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  int rc;
  do {
    rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Whether another open file description holds a lock on the byte.
Result<bool> HeldByOther(int fd, off_t byte) {
  struct flock fl {};
  // Asking about a write lock reveals read locks as well, which is what holders keep; a read-lock
  // query would miss them.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = byte;
  fl.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) return fail(fmt::format("query share lock: {}", std::strerror(errno)));
  return fl.l_type != F_UNLCK;
}

Status Check(int fd, const ShareRequest& r) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    const Kind& k = kKinds[i];
    bool has = (r.access & k.access_bits) != 0;
    bool denies = (r.share & k.share_bit) == 0;
    if (has) {
      auto held = HeldByOther(fd, kDeniesBase + static_cast<off_t>(i));
      if (!held) return fail(held.error());
      if (*held) return fail(fs::SystemError(fs::kErrorSharingViolation));
    }
    if (denies) {
      auto held = HeldByOther(fd, kHasBase + static_cast<off_t>(i));
      if (!held) return fail(held.error());
      if (*held) return fail(fs::SystemError(fs::kErrorSharingViolation));
    }
  }
  return {};
}

Status Hold(int fd, const ShareRequest& r) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    const Kind& k = kKinds[i];
    bool has = (r.access & k.access_bits) != 0;
    bool denies = (r.share & k.share_bit) == 0;
    // Read locks let several compatible opens mark the same byte together.
    if (has && Lock(fd, F_RDLCK, kHasBase + static_cast<off_t>(i), false) != 0) {
      return fail(fmt::format("take share lock: {}", std::strerror(errno)));
    }
    if (denies && Lock(fd, F_RDLCK, kDeniesBase + static_cast<off_t>(i), false) != 0) {
      return fail(fmt::format("take share lock: {}", std::strerror(errno)));
    }
  }
  return {};
}

// An open that asks for none of the three kinds neither checks nor holds a share, whatever its
// share mode.
bool TakesPart(DWORD access) {
  for (const Kind& k : kKinds) {
    if (access & k.access_bits) return true;
  }
  return false;
}

}  // namespace

Result<int> TakeShare(const std::string& file_identity, const ShareRequest& request) {
  if (!TakesPart(request.access)) return -1;
  // The folder is made only when the lock file cannot be: every open passes here.
  auto dir = fs::WindowsStateSubdirPath("shares");
  if (!dir) return fail(dir.error());
  std::string path = fmt::format("{}/{}.lock", *dir, file_identity);
  // Opened without O_CREAT first: creating locks the folder of every item's lock file, so opens
  // of different items would otherwise wait for each other.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ENOENT) {
    if (auto made = fs::WindowsStateSubdir("shares"); !made) return fail(made.error());
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  }
  if (fd < 0) return fail(fmt::format("open share lock {}: {}", path, std::strerror(errno)));
  // The guard spans both the check and the taking; otherwise two conflicting opens could each pass
  // the check before either had left its marks.
  if (Lock(fd, F_WRLCK, kGuard, true) != 0) {
    // Saved because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return fail(fmt::format("lock {}: {}", path, std::strerror(err)));
  }
  Status taken = Check(fd, request);
  if (taken && request.hold) taken = Hold(fd, request);
  Lock(fd, F_UNLCK, kGuard, false);
  // Closing also drops any locks that a partly failed Hold had taken.
  if (!taken || !request.hold) ::close(fd);
  if (!taken) return fail(taken.error());
  // Here -1 means success with nothing to keep; any other value is a descriptor the caller must
  // close.
  return request.hold ? fd : -1;
}

}  // namespace zx::platform::win32
