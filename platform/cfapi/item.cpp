/*
 * Turns errors, paths and file times into the forms the cloud-files calls use, and runs callbacks
 * on an open item under its lock. ReadItem tries a shared lock first and falls back to ChangeItem,
 * which takes the exclusive one. The callback works on an ItemView, whose `then` field tells
 * ChangeItem what to store afterwards.
 */
#include "platform/cfapi/item.hpp"


#include <cerrno>

#include "platform/cfapi/registry.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::cfapi {

HRESULT HrOf(const Error& err) {
  auto code = fs::SystemCode(err);
  return code ? Hr(*code) : win32::E_FAIL;
}

Result<std::string> NativeOf(LPCWSTR path) {
  auto text = win32::FromWide(path);
  if (!text || text->empty()) return fail(fs::SystemError(fs::kErrorInvalidParameter));
  return fs::Resolve(*text);
}

// A time 1.5 s after the Unix epoch gives {1, 500000000}.
timespec TimespecOfFileTime(const LARGE_INTEGER& ft) {
  if (ft.QuadPart == 0) return {0, UTIME_OMIT};
  std::int64_t ns = win32::UnixNsFromFileTime(ft.QuadPart);
  return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

HRESULT ReadItem(HANDLE h, const std::function<HRESULT(ItemView&)>& read) {
  auto file = win32::FileOfHandle(h);
  if (!file) return Hr(win32::ERROR_INVALID_HANDLE);
  {
    // Shared, and released at the end of this block: still held, it would stand against the
    // exclusive lock that ChangeItem requests below.
    const win32::CloudItemLock still(file->fd, false);
    ItemView view{*file, {}, std::nullopt};
    if (::fstat(file->fd, &view.st) != 0) return Hr(win32::ERROR_INVALID_HANDLE);
    bool fromStore = false;
    auto item = win32::ReadCloudItem(file->fd, &fromStore);
    if (!fromStore && item) {
      view.item = std::move(*item);
      return read(view);
    }
  }
  // Reached with `read` not yet run, so it runs at most once; as long as it leaves `then` at
  // kKeep, nothing is written.
  return ChangeItem(h, read);
}

HRESULT ChangeItem(HANDLE h, const std::function<HRESULT(ItemView&)>& change) {
  auto file = win32::FileOfHandle(h);
  if (!file) return Hr(win32::ERROR_INVALID_HANDLE);
  std::lock_guard same_handle(file->change_mu);
  const win32::CloudItemLock changing(file->fd, true);
  if (!changing.Held()) return Hr(win32::ERROR_ACCESS_DENIED);

  ItemView view{*file, {}, std::nullopt};
  if (::fstat(file->fd, &view.st) != 0) return Hr(win32::ERROR_INVALID_HANDLE);
  auto item = win32::ReadCloudItem(file->fd);
  if (!item) return HrOf(item.error());
  view.item = std::move(*item);
  HRESULT hr = change(view);
  if (win32::FAILED(hr)) return hr;
  // kWrite with an emptied item stores nothing; removal has to be asked for with kRemove.
  if (view.then == ItemView::Then::kWrite && view.item) {
    if (auto s = win32::WriteCloudItem(file->fd, *view.item); !s) return HrOf(s.error());
  } else if (view.then == ItemView::Then::kRemove) {
    if (auto s = win32::RemoveCloudItem(file->fd); !s) return HrOf(s.error());
  }
  return hr;
}

}  // namespace zx::platform::cfapi
