#include "provider/cli/instance_guard.hpp"

#include <fmt/format.h>

#include "common/log/logger.hpp"
#include "platform/kernelobj/mutex.hpp"
#include "platform/security/security.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/wide.hpp"
#include "provider/aclapi/aclapi.hpp"

namespace zx::skyfold::cli {

namespace {

namespace win32 = platform::win32;
namespace kernelobj = platform::kernelobj;

zx::Error systemError(win32::DWORD code) { return zx::Error(fmt::format("Windows error {}", code)); }

struct createdMutex {
  win32::HANDLE handle = nullptr;
  bool alreadyExists = false;
};

zx::Result<createdMutex> createMutex(const std::string& name, const std::string& sid) {
  auto wide = win32::ToWide(name);
  if (!wide || name.find('\0') != std::string::npos)
    return zx::fail(fmt::format("failed to encode daemon instance mutex name \"{}\"", name));
  // Not the default security: the name is predictable, so the object admits only this user and
  // the system.
  const kernelobj::MutexSecurity security{{sid, kernelobj::kSystemSid}};
  win32::HANDLE handle = kernelobj::CreateMutexW(&security, 0, wide->c_str());
  const win32::DWORD lastError = win32::GetLastError();
  if (handle == nullptr) return zx::fail(systemError(lastError).wrap("CreateMutexW failed"));
  return createdMutex{handle, lastError == win32::ERROR_ALREADY_EXISTS};
}

void closeDuplicate(win32::HANDLE handle) {
  if (!win32::CloseHandle(handle))
    zx::log::Entry()
        .WithError(systemError(win32::GetLastError()))
        .Error("[CLI] Failed to close duplicate daemon instance mutex handle");
}

}  // namespace

daemonInstanceGuard& daemonInstanceGuard::operator=(daemonInstanceGuard&& other) noexcept {
  if (this != &other) {
    (void)Release();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

daemonInstanceGuard::~daemonInstanceGuard() { (void)Release(); }

zx::Status daemonInstanceGuard::Release() {
  win32::HANDLE handle = std::exchange(handle_, nullptr);
  if (handle == nullptr) return {};
  if (!win32::CloseHandle(handle))
    return zx::fail(systemError(win32::GetLastError()).wrap("failed to close daemon instance mutex handle"));
  return {};
}

zx::Result<std::string> currentWindowsUserSID() {
  auto sid = aclapi::GetCurrentUserSid();
  if (!sid) return zx::fail(sid.error().wrap("failed to get current process token user"));
  if (sid->empty()) return zx::fail("current Windows user SID is nil");
  win32::LPWSTR text = nullptr;
  if (!platform::security::ConvertSidToStringSidW(sid->data(), &text))
    return zx::fail(systemError(win32::GetLastError()).wrap("failed to get current process token user"));
  std::string out = win32::FromWide(text).value_or("");
  win32::LocalFree(text);
  return out;
}

std::string daemonInstanceMutexName(const std::string& sid, const std::string& mode) {
  return fmt::format("{}-{}-{}", "Global\\ZembrixSkyfoldDaemon", sid, mode);
}

zx::Result<daemonInstanceGuard> acquireNamedDaemonInstanceGuard(const std::string& name) {
  auto sid = currentWindowsUserSID();
  if (!sid) return zx::fail(sid.error().wrap("failed to determine current Windows user"));
  auto created = createMutex(name, *sid);
  if (!created) return zx::fail(created.error().wrap(fmt::format("failed to create daemon instance mutex \"{}\"", name)));
  if (!created->alreadyExists) return daemonInstanceGuard(created->handle);

  auto owner = kernelobj::MutexOwnerSid(created->handle);
  closeDuplicate(created->handle);
  if (!owner) return zx::fail(owner.error().wrap(fmt::format("failed to read the owner of daemon instance mutex \"{}\"", name)));
  if (*owner != *sid)
    return zx::fail(fmt::format("daemon instance mutex \"{}\" is held by another account ({})", name, *owner));
  return zx::fail(errDaemonAlreadyRunning);
}

zx::Result<daemonInstanceGuard> acquireDaemonInstanceGuard(const std::string& mode) {
  auto sid = currentWindowsUserSID();
  if (!sid) return zx::fail(sid.error().wrap("failed to determine current Windows user"));
  auto guard = acquireNamedDaemonInstanceGuard(daemonInstanceMutexName(*sid, mode));
  if (guard || !guard.error().is(errDaemonAlreadyRunning)) return guard;
  zx::Error running(errDaemonAlreadyRunning,
                    fmt::format("skyfold daemon is already running for this Windows user in {} mode", mode));
  zx::log::Entry()
      .WithField("component", "CLI_START")
      .WithField("zx_mode", mode)
      .WithError(running)
      .Warn("[CLI] Skipping skyfold daemon startup because another instance is already running");
  return zx::fail(running);
}

}  // namespace zx::skyfold::cli
