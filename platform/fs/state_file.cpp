/*
 * Locks, reads and replaces small files shared between processes. The read and replace functions
 * take no lock themselves, so callers hold a StateFileLock around them.
 */
#include "platform/fs/state_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace zx::platform::fs {

StateFileLock::StateFileLock(const std::string& lock_file, bool exclusive) {
  fd_ = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) return;
  // Waits until the lock is free; a signal only restarts the wait. On other errors held() is
  // false, which callers must check.
  while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
}

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ReadStateFile(const std::string& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec) && !ec) return std::string();
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail(fmt::format("read {}: {}", file, std::strerror(errno)));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Status ReplaceStateFile(const std::string& file, std::string_view content) {
  // The temporary name is fixed, so two writers without the exclusive lock would overwrite each
  // other's.
  std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    // Flushed before the rename, so a failed write leaves the old file in place.
    if (!out.flush()) return fail(fmt::format("write {}", tmp));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return fail(fmt::format("write {}: {}", file, ec.message()));
  return {};
}

}  // namespace zx::platform::fs
