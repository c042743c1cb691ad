// What a placeholder says about itself: its information records and the state that its
// attributes and reparse tag show.

#include <sys/stat.h>

#include <cstring>

#include "platform/cfapi/cfapi.h"
#include "platform/cfapi/item.hpp"
#include "platform/cfapi/registry.hpp"
#include "platform/fs/errors.hpp"

namespace zx::platform::cfapi {
namespace {

// The file id of the sync root that holds the item. Mostly the item is still where it was
// opened, which one lstat confirms for a fraction of what asking the kernel where the
// descriptor leads costs.
std::int64_t SyncRootFileIdOfItem(const ItemView& v) {
  struct stat there {};
  const std::string& opened = v.file.opened_native;
  if (!opened.empty() && ::lstat(opened.c_str(), &there) == 0 && there.st_dev == v.st.st_dev &&
      there.st_ino == v.st.st_ino) {
    if (auto id = SyncRootFileIdOf(opened)) return *id;
  }
  return SyncRootFileIdOf(v.file.NativePath()).value_or(0);
}

}  // namespace

HRESULT CfGetPlaceholderInfo(HANDLE FileHandle, CF_PLACEHOLDER_INFO_CLASS InfoClass, PVOID InfoBuffer,
                             DWORD InfoBufferLength, PDWORD ReturnedLength) {
  if (ReturnedLength != nullptr) *ReturnedLength = 0;
  if (InfoBuffer == nullptr && InfoBufferLength > 0) return win32::E_INVALIDARG;
  if (InfoClass != CF_PLACEHOLDER_INFO_BASIC && InfoClass != CF_PLACEHOLDER_INFO_STANDARD) return win32::E_INVALIDARG;
  std::string record;
  // Two captures only, so that the reader fits in the function object and takes no allocation.
  HRESULT hr = ReadItem(FileHandle, [&record, InfoClass](ItemView& v) -> HRESULT {
    if (HRESULT need = NeedPlaceholder(v); win32::FAILED(need)) return need;
    const win32::CloudItem& item = *v.item;
    const bool in_sync = win32::InSyncNow(item, v.st);
    const std::int64_t file_id = static_cast<std::int64_t>(v.st.st_ino);
    const std::int64_t root_id = item.sync_root ? file_id : SyncRootFileIdOfItem(v);
    const DWORD identity_length = static_cast<DWORD>(item.identity.size());
    // Room for the identity too, so that the record is allocated once.
    record.reserve(kPlaceholderStandardInfoHead + item.identity.size());
    if (InfoClass == CF_PLACEHOLDER_INFO_BASIC) {
      CF_PLACEHOLDER_BASIC_INFO head{};
      head.PinState = item.pin;
      head.InSyncState = in_sync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
      head.FileId.QuadPart = file_id;
      head.SyncRootFileId.QuadPart = root_id;
      head.FileIdentityLength = identity_length;
      record.assign(reinterpret_cast<const char*>(&head), kPlaceholderBasicInfoHead);
    } else {
      const std::int64_t on_disk = win32::OnDiskBytes(item, v.st);
      CF_PLACEHOLDER_STANDARD_INFO head{};
      head.OnDiskDataSize.QuadPart = on_disk;
      head.ValidatedDataSize.QuadPart = on_disk;
      head.ModifiedDataSize.QuadPart = in_sync ? 0 : on_disk;
      head.PinState = item.pin;
      head.InSyncState = in_sync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
      head.FileId.QuadPart = file_id;
      head.SyncRootFileId.QuadPart = root_id;
      head.FileIdentityLength = identity_length;
      record.assign(reinterpret_cast<const char*>(&head), kPlaceholderStandardInfoHead);
    }
    record += item.identity;
    return win32::S_OK;
  });
  if (win32::FAILED(hr)) return hr;
  DWORD given = static_cast<DWORD>(std::min<std::size_t>(record.size(), InfoBufferLength));
  if (given > 0) std::memcpy(InfoBuffer, record.data(), given);
  if (ReturnedLength != nullptr) *ReturnedLength = given;
  return given < record.size() ? Hr(fs::kErrorMoreData) : win32::S_OK;
}

CF_PLACEHOLDER_STATE CfGetPlaceholderStateFromAttributeTag(DWORD FileAttributes, DWORD ReparseTag) {
  win32::SetLastError(win32::ERROR_SUCCESS);
  if ((ReparseTag & ~win32::IO_REPARSE_TAG_CLOUD_MASK) != win32::IO_REPARSE_TAG_CLOUD) return CF_PLACEHOLDER_STATE_NO_STATES;
  CF_PLACEHOLDER_STATE state = CF_PLACEHOLDER_STATE_PLACEHOLDER;
  if (ReparseTag & win32::kCloudTagSyncRoot) state |= CF_PLACEHOLDER_STATE_SYNC_ROOT;
  if (ReparseTag & win32::kCloudTagInSync) state |= CF_PLACEHOLDER_STATE_IN_SYNC;
  const bool data_missing = FileAttributes & win32::FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS;
  if (data_missing || (FileAttributes & win32::FILE_ATTRIBUTE_RECALL_ON_OPEN)) state |= CF_PLACEHOLDER_STATE_PARTIAL;
  if (data_missing && !(FileAttributes & win32::FILE_ATTRIBUTE_OFFLINE)) state |= CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK;
  return state;
}

}  // namespace zx::platform::cfapi
