#pragma once

// One provider per Windows user and mode on the whole machine: a named mutex in the machine-wide
// namespace whose existence is the guard. It goes with its last handle, also when the process dies.

#include <string>

#include "common/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::skyfold::cli {

inline constexpr ErrorKind errDaemonAlreadyRunning{"skyfold daemon is already running for this Windows user"};

class daemonInstanceGuard {
 public:
  daemonInstanceGuard() = default;
  explicit daemonInstanceGuard(platform::win32::HANDLE handle) : handle_(handle) {}
  daemonInstanceGuard(daemonInstanceGuard&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  daemonInstanceGuard& operator=(daemonInstanceGuard&& other) noexcept;
  daemonInstanceGuard(const daemonInstanceGuard&) = delete;
  daemonInstanceGuard& operator=(const daemonInstanceGuard&) = delete;
  // A guard still held is released on the way out.
  ~daemonInstanceGuard();

  // Closes the handle once; a second call, or one on an empty guard, does nothing.
  zx::Status Release();

 private:
  platform::win32::HANDLE handle_ = nullptr;
};

zx::Result<std::string> currentWindowsUserSID();
// "Global\ZembrixSkyfoldDaemon-<SID>-<mode>".
std::string daemonInstanceMutexName(const std::string& sid, const std::string& mode);

// The mutex only this user and SYSTEM may open. An object of that name that another account made
// fails with its own error: it never passes for this user's running provider.
zx::Result<daemonInstanceGuard> acquireNamedDaemonInstanceGuard(const std::string& name);
// errDaemonAlreadyRunning becomes "skyfold daemon is already running for this Windows user in
// <mode> mode", with its warning.
zx::Result<daemonInstanceGuard> acquireDaemonInstanceGuard(const std::string& mode);

}  // namespace zx::skyfold::cli
