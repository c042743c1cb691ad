#include <string>

#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/share_lock.hpp"

namespace zx::platform::win32 {
namespace {

BOOL Refuse(DWORD code) {
  SetLastError(code);
  return FALSE;
}

}  // namespace

BOOL DeleteFileA(LPCSTR lpFileName) {
  if (lpFileName == nullptr || *lpFileName == '\0') return Refuse(ERROR_PATH_NOT_FOUND);
  std::string path = lpFileName;
  // The link itself is what goes, never what it points to.
  auto info = fs::Lstat(path);
  if (!info) return Refuse(CodeOf(info.error()));
  if (info->is_dir) return Refuse(ERROR_ACCESS_DENIED);
  if (info->read_only && !info->is_symlink) return Refuse(ERROR_ACCESS_DENIED);
  // A handle that shares no deletion keeps the file, as it does on Windows.
  ShareRequest probe{DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false};
  if (auto share = TakeShare(fs::FileIdentity(*info), probe); !share) return Refuse(CodeOf(share.error()));
  if (auto removed = fs::Remove(path); !removed) return Refuse(CodeOf(removed.error()));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace zx::platform::win32
