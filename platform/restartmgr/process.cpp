#include "platform/restartmgr/process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/restartmgr/restartmgr.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::restartmgr {

HANDLE OpenProcess(DWORD dwDesiredAccess, BOOL, DWORD dwProcessId) {
  if (dwDesiredAccess != PROCESS_QUERY_LIMITED_INFORMATION) {
    // Only the query the callers make is served.
    win32::SetLastError(win32::ERROR_ACCESS_DENIED);
    return nullptr;
  }
  const std::string folder = "/proc/" + std::to_string(dwProcessId);
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  struct stat st{};
  auto app = RegisteredApplication(static_cast<int>(dwProcessId));
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (app && app->type == RmService)) {
    ::close(fd);
    win32::SetLastError(win32::ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto file = std::make_shared<win32::OpenFile>();
  file->fd = fd;
  file->path = folder;
  file->is_dir = true;
  return win32::AdoptHandle(std::move(file));
}

BOOL QueryFullProcessImageNameW(HANDLE hProcess, DWORD dwFlags, LPWSTR lpExeName, DWORD* lpdwSize) {
  auto file = win32::FileOfHandle(hProcess);
  if (!file || !file->path.starts_with("/proc/") || dwFlags != 0 || lpExeName == nullptr || lpdwSize == nullptr) {
    win32::SetLastError(file ? win32::ERROR_INVALID_PARAMETER : win32::ERROR_INVALID_HANDLE);
    return win32::FALSE;
  }
  char buf[4096];
  auto n = ::readlinkat(file->fd, "exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) {
    win32::SetLastError(win32::ERROR_ACCESS_DENIED);
    return win32::FALSE;
  }
  auto wide = win32::ToWide(std::string_view(buf, static_cast<std::size_t>(n)));
  if (!wide || wide->size() + 1 > *lpdwSize) {
    win32::SetLastError(win32::ERROR_INSUFFICIENT_BUFFER);
    return win32::FALSE;
  }
  std::copy(wide->begin(), wide->end(), lpExeName);
  lpExeName[wide->size()] = 0;
  *lpdwSize = static_cast<DWORD>(wide->size());
  return win32::TRUE;
}

}  // namespace zx::platform::restartmgr
