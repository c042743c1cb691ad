#pragma once

// What the cloud-files procedures share: HRESULTs of Windows codes, paths from their UTF-16
// form, and reading and changing an open item's cloud state under a lock.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/cfapi/cfapi.h"
#include "platform/win32/cloud_item.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/handle.hpp"

namespace zx::platform::cfapi {

inline HRESULT Hr(DWORD code) { return win32::HRESULT_FROM_WIN32(code); }
// The HRESULT of the Windows code an error carries; E_FAIL when it carries none.
HRESULT HrOf(const Error& err);

// The Linux path of a UTF-16 path; errors carry the Windows code.
Result<std::string> NativeOf(LPCWSTR path);

// A file time as the time of a Linux file; 0 asks for no change (UTIME_OMIT).
timespec TimespecOfFileTime(const LARGE_INTEGER& ft);

struct ItemView {
  win32::OpenFile& file;
  struct stat st;
  std::optional<win32::CloudItem> item;  // none for a plain item
  enum class Then { kKeep, kWrite, kRemove } then = Then::kKeep;
};

// Runs `change` on the handle's item while holding its lock, then stores what it asked for;
// a failing `change` stores nothing. Bad handles give E_HANDLE's Windows form.
HRESULT ChangeItem(HANDLE h, const std::function<HRESULT(ItemView&)>& change);
// Runs `read` on the handle's item as it stands, for callers that change nothing, under the
// item's lock shared (win32::CloudItemLock), so that no change is seen half done; an
// identity kept in the store beside the state is read under the lock held exclusively, as the
// two parts are written one after the other.
HRESULT ReadItem(HANDLE h, const std::function<HRESULT(ItemView&)>& read);

// The item's state for a caller that needs a placeholder: ERROR_NOT_A_CLOUD_FILE otherwise.
inline HRESULT NeedPlaceholder(const ItemView& v) {
  return v.item ? win32::S_OK : Hr(376);
}

}  // namespace zx::platform::cfapi

namespace zx::platform::cfapi {

// Drops the data of the ranges (all of it for none), keeping the size and the file times; the
// item must be in sync, not pinned, and open through an exclusive oplock.
HRESULT Dehydrate(ItemView& v, const CF_FILE_RANGE* ranges, DWORD count);

// A descriptor that may write the item's data whatever the handle's access: the file system
// fills and drops a placeholder's data on its own authority.
int WritableFd(const win32::OpenFile& file);
// The data on disk as ranges, and the state that a set of ranges makes.
std::vector<win32::ByteRange> OnDiskRanges(const win32::CloudItem& item, std::int64_t size);
std::vector<win32::ByteRange> Subtract(const std::vector<win32::ByteRange>& have, const win32::ByteRange& cut);
void SetRanges(win32::CloudItem& item, std::vector<win32::ByteRange> ranges, std::int64_t size);

// The HRESULT for "the operation is only supported under a sync root".
inline constexpr HRESULT kNotUnderSyncRoot = static_cast<HRESULT>(0x80070186);

}  // namespace zx::platform::cfapi
