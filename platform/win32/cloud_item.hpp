#pragma once

// The cloud-files state that the file system keeps with an item, as NTFS keeps a placeholder's
// reparse data: whether it is a placeholder, its identity, which of its data is on disk, its
// in-sync and pin states, on-demand population and the sync-root mark. It lives in an extended
// attribute of the item, so it follows renames and outlives the program; an identity too large
// for the attribute goes to a store in the state folder keyed by the item's file identity.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

enum class OnDisk : std::uint8_t { kAll = 0, kNone = 1, kPart = 2 };

struct ByteRange {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct CloudItem {
  std::string identity;  // the provider's bytes, up to 4096
  OnDisk data = OnDisk::kAll;
  std::vector<ByteRange> ranges;  // the data on disk when it is kPart
  bool in_sync = false;
  // Size and modification time when in-sync was set: a change of either since then means the
  // data changed, even where no layer saw the change happen.
  std::int64_t synced_size = 0;
  std::int64_t synced_mtime_ns = 0;
  std::uint32_t pin = 0;
  bool on_demand_population = false;  // folders: contents come from the provider on first look
  bool sync_root = false;
};

// Whether the item at a Linux path (not followed when it is a link) carries cloud state: a
// cheap test before opening it to read the state.
bool HasCloudItem(const std::string& native);
// The extended attribute that holds the state.
inline constexpr const char* kCloudItemAttribute = "user.zx.cloud";

// The item's state; none for an item that is no placeholder.
Result<std::optional<CloudItem>> ReadCloudItem(int fd);

// As ReadCloudItem(fd); `fromStore` tells whether the identity was read from the store.
Result<std::optional<CloudItem>> ReadCloudItem(int fd, bool* fromStore);
// The same for the entry `name` of the open folder `dirfd` (whose own path is `folder`), of
// status `st`, without opening it.
Result<std::optional<CloudItem>> ReadCloudItemAt(int dirfd, const std::string& folder, const std::string& name,
                                                 const struct stat& st);
Status WriteCloudItem(int fd, const CloudItem& item);
// Makes the item plain again.
Status RemoveCloudItem(int fd);

// The item's lock, which serialises changes of its cloud state across handles and programs: a
// change takes it exclusively for the whole change, its data writes included, and a reader that
// looks at the item through `fd` takes it shared, so that it never sees a change half done (such
// as the file's time moved by a data write before it is put back, which would pass an in-sync
// placeholder for modified). Held() is false when the descriptor could not be locked.
class CloudItemLock {
 public:
  CloudItemLock(int fd, bool exclusive);
  ~CloudItemLock();
  CloudItemLock(const CloudItemLock&) = delete;
  CloudItemLock& operator=(const CloudItemLock&) = delete;
  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// In sync now: set, and (for files) size and modification time unchanged since.
bool InSyncNow(const CloudItem& item, const struct stat& st);
// Takes the item's current size and time as the in-sync baseline.
void MarkSynced(CloudItem& item, const struct stat& st, bool in_sync);
// Bytes of data on disk.
std::int64_t OnDiskBytes(const CloudItem& item, const struct stat& st);

// The attribute bits and reparse tag that a placeholder shows.
DWORD CloudAttributes(const CloudItem& item, const struct stat& st);
DWORD CloudReparseTag(const CloudItem& item, const struct stat& st);

// The reparse-tag variant bits this layer uses.
inline constexpr DWORD kCloudTagInSync = 0x1000;
inline constexpr DWORD kCloudTagSyncRoot = 0x2000;

}  // namespace zx::platform::win32
