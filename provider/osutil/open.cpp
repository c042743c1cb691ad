/*
 * Opens existing files and folders through CreateFileW and pairs the handle with the function that
 * closes it. openWrapper stats the path first and picks the kind of handle from the result, while
 * openItemWrapper uses a single open that suits both kinds. The handle belongs to whoever receives
 * the result: nothing closes it until CleanUp is called, and that must happen once.
 */
#include "provider/osutil/open.hpp"

#include "platform/fs/errors.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/wide.hpp"
#include "provider/kernel32/win32_call.hpp"

namespace zx::skyfold::osutil {
namespace win32 = platform::win32;
namespace {

// A close of the handle as a clean-up, its failure wrapped with `what`. It holds no string of
// its own, so that the clean-up fits in the function object and a handle's open allocates for
// neither.
std::function<zx::Status()> Closer(win32::HANDLE h, const char* what) {
  // Only the pointer `what` is captured, so the text must outlive the clean-up; the callers here
  // pass string literals.
  return [h, what]() -> zx::Status {
    if (win32::CloseHandle(h) != 0) return {};
    return zx::fail(kernel32::LastWindowsError().wrap(what));
  };
}

zx::Result<win32::HANDLE> openAttributesOnly(std::string_view path, win32::DWORD flags) {
  auto wide = kernel32::WidePath(path);
  if (!wide) return zx::fail(wide.error().wrap(fmt::format("failed to open file with attribute access: {}", path)));
  // OPEN_EXISTING keeps a missing path an error instead of creating a file.
  win32::HANDLE h = win32::CreateFileW(wide->c_str(),
                                       win32::SYNCHRONIZE | win32::FILE_READ_ATTRIBUTES | win32::FILE_WRITE_ATTRIBUTES,
                                       win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE,
                                       nullptr, win32::OPEN_EXISTING, flags, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, not with null.
  if (h == win32::INVALID_HANDLE_VALUE) {
    return zx::fail(kernel32::LastWindowsError().wrap(fmt::format("failed to open file with attribute access: {}", path)));
  }
  return h;
}

}  // namespace

zx::Result<win32::HANDLE> OpenForAttributes(std::string_view path) {
  // Without backup semantics Windows does not open a folder, so this is for files only.
  return openAttributesOnly(path, win32::FILE_ATTRIBUTE_NORMAL);
}

zx::Result<win32::HANDLE> OpenItemForAttributes(std::string_view path) {
  return openAttributesOnly(path, win32::FILE_FLAG_BACKUP_SEMANTICS);
}

zx::Error OpenFailure(std::string_view path, const zx::Error& err) {
  return err.wrap(fmt::format("failed to open file: path={}", path));
}

zx::Result<OpenResult> openItemWrapper(std::string_view path) {
  auto h = OpenItemForAttributes(path);
  if (!h) return zx::fail(h.error());
  // FileInfo stays at its defaults, and the mode is the same for a folder as for a file; callers
  // cannot tell the two apart from this result.
  return OpenResult{*h, Closer(*h, "failed to close attributes-only handle"), OpenMode::OpenWithAttributesFallback, {}};
}

zx::Result<OpenResult> openWrapper(std::string_view path) {
  // A missing path fails here, before any handle exists.
  auto info = platform::fs::Stat(path);
  if (!info) return zx::fail(info.error().wrap("failed to stat path"));
  if (info->is_dir) {
    auto wide = kernel32::WidePath(path);
    if (!wide) return zx::fail(wide.error().wrap("failed to open directory"));
    // Delete sharing is not granted, so while this handle is open others cannot open the folder
    // for deleting or renaming.
    win32::HANDLE h = win32::CreateFileW(wide->c_str(), win32::GENERIC_READ,
                                         win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE, nullptr,
                                         win32::OPEN_EXISTING, win32::FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == win32::INVALID_HANDLE_VALUE) return zx::fail(kernel32::LastWindowsError().wrap("failed to open directory"));
    return OpenResult{h, Closer(h, "failed to close directory handle"), OpenMode::OpenDirWithRead, std::move(*info)};
  }
  auto h = OpenForAttributes(path);
  // The file branch asks for no data access, which lets a read-only file open too.
  if (!h) return zx::fail(h.error().wrap("failed to open file with attributes-only access"));
  return OpenResult{*h, Closer(*h, "failed to close attributes-only handle"), OpenMode::OpenWithAttributesFallback,
                    std::move(*info)};
}

}  // namespace zx::skyfold::osutil
