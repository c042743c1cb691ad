// Changing placeholders: metadata, identity, dehydration, population, in-sync and pin states.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/item.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"

namespace zx::platform::cfapi {
namespace {

using win32::ByteRange;
using win32::CloudItem;
using win32::OnDisk;
using win32::S_OK;

constexpr HRESULT kNotInSync = static_cast<HRESULT>(0x80070179);
constexpr HRESULT kInUse = static_cast<HRESULT>(0x80070187);
constexpr HRESULT kPinned = static_cast<HRESULT>(0x80070188);

HRESULT ErrnoHr(int err, const std::string& path) { return HrOf(fs::ErrnoToSystemError(err, "update", path)); }

// A descriptor that may write the data, whatever access the handle has and even for a
// read-only file: the placeholder's data belongs to the file system, which changes it on its
// own authority.
int WritableFd(const win32::OpenFile& file) {
  const std::string self = fmt::format("/proc/self/fd/{}", file.fd);
  int fd = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 || errno != EACCES || ::fstat(file.fd, &st) != 0) return fd;
  if (::fchmod(file.fd, (st.st_mode & 07777) | S_IWUSR) != 0) return -1;
  fd = ::open(self.c_str(), O_WRONLY | O_CLOEXEC);
  int err = errno;
  ::fchmod(file.fd, st.st_mode & 07777);
  errno = err;
  return fd;
}

std::vector<ByteRange> OnDiskRanges(const CloudItem& item, std::int64_t size) {
  switch (item.data) {
    case OnDisk::kAll: return size > 0 ? std::vector<ByteRange>{{0, size}} : std::vector<ByteRange>{};
    case OnDisk::kNone: return {};
    case OnDisk::kPart: return item.ranges;
  }
  return {};
}

std::vector<ByteRange> Subtract(const std::vector<ByteRange>& have, const ByteRange& cut) {
  std::vector<ByteRange> out;
  const std::int64_t cut_end = cut.offset + cut.length;
  for (const auto& r : have) {
    const std::int64_t end = r.offset + r.length;
    if (end <= cut.offset || r.offset >= cut_end) {
      out.push_back(r);
      continue;
    }
    if (r.offset < cut.offset) out.push_back({r.offset, cut.offset - r.offset});
    if (end > cut_end) out.push_back({cut_end, end - cut_end});
  }
  return out;
}

void SetRanges(CloudItem& item, std::vector<ByteRange> ranges, std::int64_t size) {
  std::int64_t total = 0;
  for (const auto& r : ranges) total += r.length;
  if (total == 0 && size > 0) {
    item.data = OnDisk::kNone;
    item.ranges.clear();
  } else if (ranges.size() == 1 && ranges[0].offset == 0 && ranges[0].length >= size) {
    item.data = OnDisk::kAll;
    item.ranges.clear();
  } else if (size == 0) {
    item.data = OnDisk::kAll;
    item.ranges.clear();
  } else {
    item.data = OnDisk::kPart;
    item.ranges = std::move(ranges);
  }
}

HRESULT Punch(int fd, std::int64_t offset, std::int64_t length, std::int64_t size) {
  if (length <= 0) return S_OK;
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, length) == 0) return S_OK;
  if (errno != EOPNOTSUPP || offset != 0 || length < size) return Hr(win32::ERROR_ACCESS_DENIED);
  // Without holes, a file that loses all its data is emptied and given its size back.
  return ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, size) == 0 ? S_OK : Hr(win32::ERROR_ACCESS_DENIED);
}

HRESULT DehydrateAllowed(const ItemView& v) {
  if (S_ISDIR(v.st.st_mode)) return win32::E_INVALIDARG;
  if (!win32::InSyncNow(*v.item, v.st)) return kNotInSync;
  if (v.item->pin == CF_PIN_STATE_PINNED) return kPinned;
  if (!v.file.exclusive_oplock) return kInUse;
  return S_OK;
}

HRESULT ApplyMetadata(ItemView& v, const CF_FS_METADATA& meta) {
  const std::string path = v.file.NativePath();
  const bool is_dir = S_ISDIR(v.st.st_mode);
  const std::int64_t size = meta.FileSize.QuadPart;
  if (size < 0) return win32::E_INVALIDARG;
  if (size != 0 && !is_dir && size != v.st.st_size) {
    int fd = WritableFd(v.file);
    if (fd < 0) return ErrnoHr(errno, path);
    int rc = ::ftruncate(fd, size);
    int err = errno;
    ::close(fd);
    if (rc != 0) return ErrnoHr(err, path);
    // A longer file's new tail is not on disk yet.
    auto ranges = OnDiskRanges(*v.item, v.st.st_size);
    ranges = Subtract(ranges, {size, INT64_MAX - size});
    SetRanges(*v.item, std::move(ranges), size);
  }
  const auto& b = meta.BasicInfo;
  if (b.LastWriteTime.QuadPart != 0 || b.LastAccessTime.QuadPart != 0) {
    timespec times[2] = {TimespecOfFileTime(b.LastAccessTime), TimespecOfFileTime(b.LastWriteTime)};
    if (::futimens(v.file.fd, times) != 0) return ErrnoHr(errno, path);
  }
  if (b.FileAttributes != 0) {
    mode_t mode = v.st.st_mode & 07777;
    mode = (b.FileAttributes & win32::FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t{0222}) : (mode | S_IWUSR);
    if (::fchmod(v.file.fd, mode) != 0) return ErrnoHr(errno, path);
    if (auto s = fs::SetHidden(path, (b.FileAttributes & win32::FILE_ATTRIBUTE_HIDDEN) != 0); !s) return HrOf(s.error());
  }
  return S_OK;
}

}  // namespace

HRESULT Dehydrate(ItemView& v, const CF_FILE_RANGE* ranges, DWORD count) {
  if (HRESULT hr = DehydrateAllowed(v); win32::FAILED(hr)) return hr;
  const std::string path = v.file.NativePath();
  const std::int64_t size = v.st.st_size;
  int fd = WritableFd(v.file);
  if (fd < 0) return ErrnoHr(errno, path);
  std::vector<ByteRange> left = OnDiskRanges(*v.item, size);
  HRESULT hr = S_OK;
  if (count == 0) {
    hr = Punch(fd, 0, size, size);
    left.clear();
  }
  for (DWORD i = 0; i < count && win32::SUCCEEDED(hr); ++i) {
    std::int64_t offset = ranges[i].StartingOffset.QuadPart;
    std::int64_t length = ranges[i].Length.QuadPart;
    if (offset < 0 || length < 0) {
      hr = win32::E_INVALIDARG;
      break;
    }
    if (length == 0 || offset + length > size) length = std::max<std::int64_t>(size - offset, 0);
    hr = Punch(fd, offset, length, size);
    left = Subtract(left, {offset, length});
  }
  // The data leaves; the file's times stay, so that it still matches the cloud.
  timespec times[2] = {v.st.st_atim, v.st.st_mtim};
  ::futimens(fd, times);
  ::close(fd);
  if (win32::FAILED(hr)) return hr;
  SetRanges(*v.item, std::move(left), size);
  v.then = ItemView::Then::kWrite;
  return S_OK;
}

HRESULT CfUpdatePlaceholder(HANDLE FileHandle, const CF_FS_METADATA* FsMetadata, LPCVOID FileIdentity,
                            DWORD FileIdentityLength, const CF_FILE_RANGE* DehydrateRangeArray,
                            DWORD DehydrateRangeCount, CF_UPDATE_FLAGS UpdateFlags, USN* UpdateUsn, LPOVERLAPPED) {
  if (UpdateUsn != nullptr) *UpdateUsn = 0;
  if (FileIdentityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH || (FileIdentityLength > 0 && FileIdentity == nullptr) ||
      (DehydrateRangeCount > 0 && DehydrateRangeArray == nullptr)) {
    return win32::E_INVALIDARG;
  }
  constexpr CF_UPDATE_FLAGS kPopulation =
      CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION | CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION;
  return ChangeItem(FileHandle, [&](ItemView& v) -> HRESULT {
    if (HRESULT hr = NeedPlaceholder(v); win32::FAILED(hr)) return hr;
    const bool is_dir = S_ISDIR(v.st.st_mode);
    const bool was_in_sync = win32::InSyncNow(*v.item, v.st);
    if ((UpdateFlags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !was_in_sync) return kNotInSync;
    if ((UpdateFlags & kPopulation) && !is_dir) return win32::E_INVALIDARG;
    if ((UpdateFlags & kPopulation) == kPopulation) return win32::E_INVALIDARG;
    if (UpdateFlags & CF_UPDATE_FLAG_DEHYDRATE) {
      if (HRESULT hr = DehydrateAllowed(v); win32::FAILED(hr)) return hr;
    }
    v.then = ItemView::Then::kWrite;
    if (FsMetadata != nullptr) {
      if (HRESULT hr = ApplyMetadata(v, *FsMetadata); win32::FAILED(hr)) return hr;
      if (::fstat(v.file.fd, &v.st) != 0) return ErrnoHr(errno, v.file.NativePath());
      // What the provider sets itself keeps the item as in sync as it was.
      win32::MarkSynced(*v.item, v.st, was_in_sync);
    }
    if (FileIdentityLength > 0) v.item->identity.assign(static_cast<const char*>(FileIdentity), FileIdentityLength);
    if (UpdateFlags & CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY) v.item->identity.clear();
    if (UpdateFlags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION) v.item->on_demand_population = true;
    if (UpdateFlags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION) v.item->on_demand_population = false;
    if (UpdateFlags & CF_UPDATE_FLAG_DEHYDRATE) {
      if (HRESULT hr = Dehydrate(v, DehydrateRangeArray, DehydrateRangeCount); win32::FAILED(hr)) return hr;
    }
    if (UpdateFlags & CF_UPDATE_FLAG_MARK_IN_SYNC) win32::MarkSynced(*v.item, v.st, true);
    if (UpdateFlags & CF_UPDATE_FLAG_CLEAR_IN_SYNC) v.item->in_sync = false;
    return S_OK;
  });
}

HRESULT CfSetInSyncState(HANDLE FileHandle, CF_IN_SYNC_STATE InSyncState, CF_SET_IN_SYNC_FLAGS, USN* InSyncUsn) {
  if (InSyncUsn != nullptr) *InSyncUsn = 0;
  if (InSyncState > CF_IN_SYNC_STATE_IN_SYNC) return win32::E_INVALIDARG;
  return ChangeItem(FileHandle, [&](ItemView& v) -> HRESULT {
    if (HRESULT hr = NeedPlaceholder(v); win32::FAILED(hr)) return hr;
    win32::MarkSynced(*v.item, v.st, InSyncState == CF_IN_SYNC_STATE_IN_SYNC);
    v.then = ItemView::Then::kWrite;
    return S_OK;
  });
}

namespace {

HRESULT SetPin(HANDLE h, CF_PIN_STATE pin, bool skip_plain) {
  return ChangeItem(h, [&](ItemView& v) -> HRESULT {
    if (!v.item) return skip_plain ? S_OK : NeedPlaceholder(v);
    v.item->pin = pin;
    v.then = ItemView::Then::kWrite;
    return S_OK;
  });
}

// Every placeholder below the folder; plain items there keep no pin state.
HRESULT SetPinBelow(const std::string& folder, CF_PIN_STATE pin) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink()) continue;
    win32::OpenRequest r;
    r.path = it->path().string();
    r.access = win32::FILE_READ_ATTRIBUTES | win32::FILE_WRITE_ATTRIBUTES;
    r.share = win32::FILE_SHARE_READ | win32::FILE_SHARE_WRITE | win32::FILE_SHARE_DELETE;
    r.flags = win32::FILE_FLAG_BACKUP_SEMANTICS;
    HANDLE h = win32::OpenHandle(r);
    if (h == win32::INVALID_HANDLE_VALUE) return Hr(win32::GetLastError());
    HRESULT hr = SetPin(h, pin, true);
    win32::CloseHandle(h);
    if (win32::FAILED(hr)) return hr;
  }
  return ec ? HrOf(fs::ErrnoToSystemError(ec.value(), "readdir", folder)) : S_OK;
}

}  // namespace

HRESULT CfSetPinState(HANDLE FileHandle, CF_PIN_STATE PinState, CF_SET_PIN_FLAGS PinFlags, LPOVERLAPPED) {
  if (PinState > CF_PIN_STATE_INHERIT) return win32::E_INVALIDARG;
  auto file = win32::FileOfHandle(FileHandle);
  if (!file) return Hr(win32::ERROR_INVALID_HANDLE);
  const bool recurse = PinFlags & (CF_SET_PIN_FLAG_RECURSE | CF_SET_PIN_FLAG_RECURSE_ONLY);
  if (!(PinFlags & CF_SET_PIN_FLAG_RECURSE_ONLY)) {
    if (HRESULT hr = SetPin(FileHandle, PinState, false); win32::FAILED(hr)) return hr;
  }
  if (recurse && file->is_dir) return SetPinBelow(file->NativePath(), PinState);
  return S_OK;
}

}  // namespace zx::platform::cfapi
