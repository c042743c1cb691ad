#pragma once

// Windows.Storage: the file and folder of a path, and the storage-item and folder interfaces
// through which the provider hands them on.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/winrt/ids.hpp"
#include "provider/winrt/call.hpp"
#include "provider/winrt/windows/foundation/async.hpp"

namespace zx::skyfold::winrt::storage {

using platform::winrt::IID_IStorageFile;
using platform::winrt::IID_IStorageFileStatics;
using platform::winrt::IID_IStorageFolder;
using platform::winrt::IID_IStorageFolderStatics;
using platform::winrt::IID_IStorageItem;

inline constexpr std::string_view kStorageFileClass = "Windows.Storage.StorageFile";
inline constexpr std::string_view kStorageFolderClass = "Windows.Storage.StorageFolder";
// The type signatures of the two classes, for the ids of their operations' handlers.
inline constexpr std::string_view kStorageFileSignature =
    "rc(Windows.Storage.StorageFile;{fa3f6186-4214-428c-a64c-14c9ac7315ea})";
inline constexpr std::string_view kStorageFolderSignature =
    "rc(Windows.Storage.StorageFolder;{72d1cb78-b3ef-4f75-a80b-6fd9dae2944b})";

class IStorageItem : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Result<std::string> GetPath() const { return GetText(iface_, 12); }
  // Windows.Foundation.DateTime, passed through as it comes.
  zx::Result<std::int64_t> GetDateCreated() const { return GetValue<std::int64_t>(iface_, 14); }
};

// The inspectable table extended with IStorageFolder's members in Windows' order.
struct IStorageFolderVtbl {
  Entry QueryInterface, AddRef, Release, GetIids, GetRuntimeClassName, GetTrustLevel;
  Entry CreateFileAsyncOverloadDefaultOptions, CreateFileAsync, CreateFolderAsyncOverloadDefaultOptions,
      CreateFolderAsync, GetFileAsync, GetFolderAsync, GetItemAsync, GetFilesAsyncOverloadDefaultOptionsStartAndCount,
      GetFoldersAsyncOverloadDefaultOptionsStartAndCount, GetItemsAsyncOverloadDefaultStartAndCount;
};

// The operations give the asynchronous operation, owned by the caller.
class IStorageFolder : public IInspectable {
 public:
  using IInspectable::IInspectable;
  const IStorageFolderVtbl* VTable() const { return *static_cast<IStorageFolderVtbl**>(iface_); }
  zx::Result<void*> CreateFileAsyncOverloadDefaultOptions(std::string_view name) const;
  zx::Result<void*> CreateFileAsync(std::string_view name, std::int32_t options) const;
  zx::Result<void*> CreateFolderAsyncOverloadDefaultOptions(std::string_view name) const;
  zx::Result<void*> CreateFolderAsync(std::string_view name, std::int32_t options) const;
  zx::Result<void*> GetFileAsync(std::string_view name) const { return TextToObject(iface_, 10, name); }
  zx::Result<void*> GetFolderAsync(std::string_view name) const { return TextToObject(iface_, 11, name); }
  zx::Result<void*> GetItemAsync(std::string_view name) const { return TextToObject(iface_, 12, name); }
  zx::Result<void*> GetFilesAsyncOverloadDefaultOptionsStartAndCount() const { return GetObject(iface_, 13); }
  zx::Result<void*> GetFoldersAsyncOverloadDefaultOptionsStartAndCount() const { return GetObject(iface_, 14); }
  zx::Result<void*> GetItemsAsyncOverloadDefaultStartAndCount() const { return GetObject(iface_, 15); }
};

class StorageFile : public IUnknown {
 public:
  using IUnknown::IUnknown;
};

class StorageFolder : public IUnknown {
 public:
  using IUnknown::IUnknown;
  zx::Result<std::string> GetPath() const;
  zx::Result<std::int64_t> GetDateCreated() const;
};

// Start the lookups; the operation's result is a StorageFile or a StorageFolder.
zx::Result<foundation::IAsyncOperation> StorageFileGetFileFromPathAsync(std::string_view path);
zx::Result<foundation::IAsyncOperation> StorageFolderGetFolderFromPathAsync(std::string_view path);

}  // namespace zx::skyfold::winrt::storage
