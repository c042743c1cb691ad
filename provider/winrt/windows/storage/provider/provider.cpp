/*
 * Implements the sync-root and item-property calls that return objects or need a class's static
 * members. Object getters go through one helper that wraps the address from a vtable entry, and
 * new objects come from activation by class name. Static calls reach their factory through
 * CallStatic and run a lambda on it, so no factory is kept between calls. Errors are passed on
 * unchanged at each stage.
 */
#include "provider/winrt/windows/storage/provider/provider.hpp"

namespace zx::skyfold::winrt::storage::provider {
namespace {

// Wrapper must match what the entry returns, as nothing checks it. Only the call's success is
// tested, not whether the address is null.
template <class Wrapper>
zx::Result<Wrapper> ObjectFrom(void* iface, int slot) {
  auto object = GetObject(iface, slot);
  if (!object) return zx::fail(object.error());
  return Wrapper(*object);
}

template <class Wrapper>
zx::Result<Wrapper> Activated(std::string_view className) {
  auto object = ActivateInstance(className);
  if (!object) return zx::fail(object.error());
  return Wrapper(*object);
}

// Fixes the class and interface for the manager calls below; the lambda gets the statics address
// for the length of the call.
template <class F>
auto Manager(F&& member) {
  return CallStatic(kStorageProviderSyncRootManagerClass, IID_IStorageProviderSyncRootManagerStatics, member);
}

}  // namespace

zx::Result<streams::IBuffer> iStorageProviderSyncRootInfo::GetContext() const {
  return ObjectFrom<streams::IBuffer>(iface_, 8);
}
zx::Result<IStorageFolder> iStorageProviderSyncRootInfo::GetPath() const { return ObjectFrom<IStorageFolder>(iface_, 10); }
zx::Result<foundation::collections::IVector> iStorageProviderSyncRootInfo::GetStorageProviderItemPropertyDefinitions()
    const {
  return ObjectFrom<foundation::collections::IVector>(iface_, 34);
}
zx::Result<foundation::Uri> iStorageProviderSyncRootInfo::GetRecycleBinUri() const {
  return ObjectFrom<foundation::Uri>(iface_, 35);
}

zx::Result<StorageProviderSyncRootInfo> NewStorageProviderSyncRootInfo() {
  return Activated<StorageProviderSyncRootInfo>(kStorageProviderSyncRootInfoClass);
}

zx::Result<StorageProviderItemPropertyDefinition> NewStorageProviderItemPropertyDefinition() {
  return Activated<StorageProviderItemPropertyDefinition>(kStorageProviderItemPropertyDefinitionClass);
}

zx::Status StorageProviderSyncRootManagerRegister(const StorageProviderSyncRootInfo& info) {
  // Passes the address the wrapper holds; the settings must have been stored in the object by
  // then.
  return Manager([&](void* statics) { return Check(CallSlot(statics, 6, info.Raw())); });
}

zx::Status StorageProviderSyncRootManagerUnregister(std::string_view id) {
  return Manager([&](void* statics) -> zx::Status {
    // Made inside the lambda so that the string lives until the call returns. If it can't be made,
    // nothing is unregistered.
    auto arg = HStringArg::Make(id);
    if (!arg) return zx::fail(arg.error());
    return Check(CallSlot(statics, 7, arg->get()));
  });
}

zx::Result<StorageProviderSyncRootInfo> StorageProviderSyncRootManagerGetSyncRootInformationForId(std::string_view id) {
  // Entry 8 is not used here, so the numbers jump from 7 to 9.
  auto info = Manager([&](void* statics) { return TextToObject(statics, 9, id); });
  if (!info) return zx::fail(info.error());
  return StorageProviderSyncRootInfo(*info);
}

zx::Result<foundation::collections::IVectorView> StorageProviderSyncRootManagerGetCurrentSyncRoots() {
  return Manager([](void* statics) { return ObjectFrom<foundation::collections::IVectorView>(statics, 10); });
}

zx::Result<foundation::IAsyncAction> StorageProviderItemPropertiesSetAsync(
    const IStorageItem& item, const foundation::collections::IIterable& properties) {
  // Yields only the started action. Success here doesn't mean that the properties are set: the
  // caller still has to wait for the action and check its outcome.
  auto action = CallStatic(kStorageProviderItemPropertiesClass, IID_IStorageProviderItemPropertiesStatics,
                           [&](void* statics) -> zx::Result<void*> {
                             // Receives the action's address and is handed on only if the call
                             // succeeds.
                             void* cell = nullptr;
                             if (auto s = Check(CallSlot(statics, 6, item.Raw(), properties.Raw(), &cell)); !s) {
                               return zx::fail(s.error());
                             }
                             return cell;
                           });
  if (!action) return zx::fail(action.error());
  return foundation::IAsyncAction(*action);
}

}  // namespace zx::skyfold::winrt::storage::provider
