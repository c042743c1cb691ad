#pragma once

// For the descriptors that a library opens without close-on-exec (Asio's sockets and
// acceptors): marked at once, so that no program this one starts inherits a connection or a
// listener. Descriptors of our own are opened with the flag instead.

#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zx {

inline void SetCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Every descriptor from 3 up, for those that a library opens inside itself and offers no way to
// mark (libcurl's wake-up socket pair of each multi handle). Every descriptor of ours is
// close-on-exec already, so none that should be inherited loses anything.
inline void SetCloseOnExecOnEveryDescriptor() { ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC); }

}  // namespace zx
