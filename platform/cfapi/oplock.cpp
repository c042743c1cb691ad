// Protected handles, opened with an oplock.

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/item.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::cfapi {

// Translates the flags into an open request. On success the caller owns the handle and gives it
// back through CfCloseHandle; on failure a non-null ProtectedHandle holds INVALID_HANDLE_VALUE.
HRESULT CfOpenFileWithOplock(LPCWSTR FilePath, CF_OPEN_FILE_FLAGS Flags, PHANDLE ProtectedHandle) {
  if (ProtectedHandle == nullptr) return win32::E_INVALIDARG;
  *ProtectedHandle = win32::INVALID_HANDLE_VALUE;
  constexpr CF_OPEN_FILE_FLAGS kKnown =
      CF_OPEN_FILE_FLAG_EXCLUSIVE | CF_OPEN_FILE_FLAG_WRITE_ACCESS | CF_OPEN_FILE_FLAG_DELETE_ACCESS;
  if (Flags & ~kKnown) return win32::E_INVALIDARG;
  auto path = win32::FromWide(FilePath);
  if (!path || path->empty()) return win32::E_INVALIDARG;
  win32::OpenRequest r;
  r.path = *path;
  r.access = win32::GENERIC_READ | win32::FILE_READ_ATTRIBUTES;
  if (Flags & CF_OPEN_FILE_FLAG_WRITE_ACCESS) r.access |= win32::GENERIC_WRITE | win32::FILE_WRITE_ATTRIBUTES;
  if (Flags & CF_OPEN_FILE_FLAG_DELETE_ACCESS) r.access |= win32::DELETE;
  // All three kinds of sharing are granted whatever the flags, so exclusivity is asked for through
  // the oplock alone.
  r.share = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;
  // Win32 opens directories only with this flag, and placeholders can be directories.
  r.flags = win32::FILE_FLAG_BACKUP_SEMANTICS;
  r.oplock = true;
  r.exclusive_oplock = Flags & CF_OPEN_FILE_FLAG_EXCLUSIVE;
  HANDLE h = win32::OpenHandle(r);
  // Read at once, before another call can replace the thread's last error.
  if (h == win32::INVALID_HANDLE_VALUE) return Hr(win32::GetLastError());
  *ProtectedHandle = h;
  return win32::S_OK;
}

void CfCloseHandle(HANDLE FileHandle) { win32::CloseHandle(FileHandle); }

}  // namespace zx::platform::cfapi
