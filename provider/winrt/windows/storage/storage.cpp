#include "provider/winrt/windows/storage/storage.hpp"

namespace zx::skyfold::winrt::storage {
namespace {

zx::Result<void*> NameAndOptions(void* iface, int slot, std::string_view name, std::int32_t options) {
  auto arg = HStringArg::Make(name);
  if (!arg) return zx::fail(arg.error());
  void* cell = nullptr;
  if (auto s = Check(CallSlot(iface, slot, arg->get(), options, &cell)); !s) return zx::fail(s.error());
  return cell;
}

zx::Result<foundation::IAsyncOperation> FromPath(std::string_view className, const GUID& statics,
                                                 std::string_view path) {
  auto op = CallStatic(className, statics, [&](void* factory) { return TextToObject(factory, 6, path); });
  if (!op) return zx::fail(op.error());
  return foundation::IAsyncOperation(*op);
}

}  // namespace

zx::Result<void*> IStorageFolder::CreateFileAsyncOverloadDefaultOptions(std::string_view name) const {
  return TextToObject(iface_, 6, name);
}
zx::Result<void*> IStorageFolder::CreateFileAsync(std::string_view name, std::int32_t options) const {
  return NameAndOptions(iface_, 7, name, options);
}
zx::Result<void*> IStorageFolder::CreateFolderAsyncOverloadDefaultOptions(std::string_view name) const {
  return TextToObject(iface_, 8, name);
}
zx::Result<void*> IStorageFolder::CreateFolderAsync(std::string_view name, std::int32_t options) const {
  return NameAndOptions(iface_, 9, name, options);
}

zx::Result<std::string> StorageFolder::GetPath() const {
  return CallDeclared(iface_, IID_IStorageItem, [](void* item) { return IStorageItem(item).GetPath(); });
}

zx::Result<std::int64_t> StorageFolder::GetDateCreated() const {
  return CallDeclared(iface_, IID_IStorageItem, [](void* item) { return IStorageItem(item).GetDateCreated(); });
}

zx::Result<foundation::IAsyncOperation> StorageFileGetFileFromPathAsync(std::string_view path) {
  return FromPath(kStorageFileClass, IID_IStorageFileStatics, path);
}

zx::Result<foundation::IAsyncOperation> StorageFolderGetFolderFromPathAsync(std::string_view path) {
  return FromPath(kStorageFolderClass, IID_IStorageFolderStatics, path);
}

}  // namespace zx::skyfold::winrt::storage
