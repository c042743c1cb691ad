/*
 * Answers questions about a path by trying the file system and sorting the errors. StatErrNotFound
 * picks out the codes that mean absence; Exists turns them into an empty result and
 * CanAcquireWriteAccess into true, while unexpected failures stay errors with context added.
 */
#include "provider/osutil/probes.hpp"

#include <fmt/format.h>

#include "platform/fs/errors.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "provider/kernel32/win32_call.hpp"

namespace zx::skyfold::osutil {
namespace win32 = platform::win32;

bool StatErrNotFound(const zx::Error& err) {
  auto code = platform::fs::SystemCode(err);
  return code && (*code == platform::fs::kErrorFileNotFound || *code == platform::fs::kErrorPathNotFound ||
                  *code == platform::fs::kErrorBadNetpath);
}

zx::Result<std::optional<platform::fs::FileInfo>> Exists(std::string_view path) {
  // Absence can arrive as an empty value or as one of the not-found errors; both end as an empty
  // optional.
  auto info = platform::fs::StatIfExists(path);
  if (info) return std::move(*info);
  if (StatErrNotFound(info.error())) return std::optional<platform::fs::FileInfo>();
  return zx::fail(info.error().wrap("failed to check if path exists"));
}

zx::Result<bool> CanAcquireWriteAccess(std::string_view fullPath) {
  auto wide = kernel32::WidePath(fullPath);
  if (!wide) return zx::fail(wide.error().wrap(fmt::format("failed to open file {} for write", fullPath)));
  // The probe really opens the file, shares reading and writing so as not to clash with holders
  // that share too, and writes nothing. The answer holds only for that moment.
  win32::HANDLE h = win32::CreateFileW(wide->c_str(), win32::GENERIC_WRITE,
                                       win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                       win32::OPEN_EXISTING, 0, nullptr);
  if (h == win32::INVALID_HANDLE_VALUE) {
    zx::Error err = kernel32::LastWindowsError();
    if (StatErrNotFound(err)) return true;
    // Only a sharing violation means "held by someone"; a denied access, for example, is returned
    // as an error.
    if (platform::fs::HasCode(err, win32::ERROR_SHARING_VIOLATION)) return false;
    return zx::fail(err.wrap(fmt::format("failed to open file {} for write", fullPath)));
  }
  if (win32::CloseHandle(h) == 0) return zx::fail(kernel32::LastWindowsError().wrap(fmt::format("failed to close file {}", fullPath)));
  return true;
}

}  // namespace zx::skyfold::osutil
