#include <string>

#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/handle.hpp"
#include "platform/win32/share_lock.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::win32 {
namespace {

BOOL Refuse(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Whether some handle holds the item without sharing its deletion, which a move needs.
bool HeldAgainstDelete(const fs::FileInfo& info) {
  ShareRequest probe{DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false};
  return !TakeShare(fs::FileIdentity(info), probe);
}

// A folder moves only while nothing below it is held so; links are not followed.
bool TreeHeldAgainstDelete(const std::string& folder) {
  auto entries = fs::ReadDir(folder);
  if (!entries) return false;
  for (const auto& e : *entries) {
    const std::string path = folder + "\\" + e.name;
    auto info = fs::Lstat(path);
    if (!info) continue;
    if (HeldAgainstDelete(*info)) return true;
    if (info->is_dir && !info->is_symlink && TreeHeldAgainstDelete(path)) return true;
  }
  return false;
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

BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags) {
  if (lpExistingFileName == nullptr || lpNewFileName == nullptr) return Refuse(ERROR_INVALID_PARAMETER);
  auto from = FromWide(lpExistingFileName);
  auto to = FromWide(lpNewFileName);
  if (!from || !to || from->empty() || to->empty()) return Refuse(ERROR_PATH_NOT_FOUND);
  auto info = fs::Lstat(*from);
  if (!info) return Refuse(CodeOf(info.error()));
  if (HeldAgainstDelete(*info)) return Refuse(ERROR_SHARING_VIOLATION);
  if (info->is_dir && !info->is_symlink && TreeHeldAgainstDelete(*from)) return Refuse(ERROR_ACCESS_DENIED);
  if (!(dwFlags & MOVEFILE_REPLACE_EXISTING) && fs::Lstat(*to)) return Refuse(ERROR_ALREADY_EXISTS);
  if (auto moved = fs::Rename(*from, *to); !moved) return Refuse(CodeOf(moved.error()));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace zx::platform::win32
