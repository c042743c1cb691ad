// Initialisation and activation: the table of runtime classes this machine serves.

#include <string_view>

#include "platform/winrt/classes.hpp"
#include "platform/winrt/hstring.hpp"

namespace zx::platform::winrt {
namespace {

struct RuntimeClass {
  std::string_view name;
  Object* (*activate)();  // null for a class without a default constructor
  IID statics;
  std::vector<Slot> (*statics_members)();  // null for a class without statics
};

const RuntimeClass kClasses[] = {
    {"Windows.Storage.StorageFile", nullptr, IID_IStorageFileStatics, &StorageFileStaticsMembers},
    {"Windows.Storage.StorageFolder", nullptr, IID_IStorageFolderStatics, &StorageFolderStaticsMembers},
    {"Windows.Storage.Streams.DataReader", nullptr, IID_IDataReaderStatics, &DataReaderStaticsMembers},
    {"Windows.Storage.Streams.DataWriter", &NewDataWriter, {}, nullptr},
    {"Windows.Storage.Provider.StorageProviderItemProperties", nullptr, IID_IStorageProviderItemPropertiesStatics,
     &ItemPropertiesStaticsMembers},
    {"Windows.Storage.Provider.StorageProviderItemProperty", &NewItemPropertyObject, {}, nullptr},
    {"Windows.Storage.Provider.StorageProviderItemPropertyDefinition", &NewItemPropertyDefinitionObject, {}, nullptr},
    {"Windows.Storage.Provider.StorageProviderSyncRootInfo", &NewSyncRootInfoObject, {}, nullptr},
    {"Windows.Storage.Provider.StorageProviderSyncRootManager", nullptr, IID_IStorageProviderSyncRootManagerStatics,
     &SyncRootManagerStaticsMembers},
};

const RuntimeClass* Find(HSTRING name) {
  auto text = TextOf(name);
  if (!text) return nullptr;
  for (const auto& c : kClasses) {
    if (c.name == *text) return &c;
  }
  return nullptr;
}

// The activation factory of one class: IActivationFactory, and its statics interface if any.
class Factory final : public Object {
 public:
  explicit Factory(const RuntimeClass& c) : Object(std::string(c.name)), class_(c) {
    Implement({IID_IActivationFactory}, {SlotOf(&ActivateInstance)});
    if (c.statics_members != nullptr) Implement({c.statics}, c.statics_members());
  }

 private:
  static HRESULT ActivateInstance(void* iface, void** instance) {
    if (instance == nullptr) return com::E_POINTER;
    *instance = nullptr;
    auto& self = Self<Factory>(iface);
    if (self.class_.activate == nullptr) return com::E_NOTIMPL;
    return HandOut(self.class_.activate(), com::IID_IInspectable, instance);
  }

  const RuntimeClass& class_;
};

}  // namespace

HRESULT RoInitialize(RO_INIT_TYPE initType) {
  return com::CoInitializeEx(nullptr, initType == RO_INIT_MULTITHREADED ? com::COINIT_MULTITHREADED
                                                                        : com::COINIT_APARTMENTTHREADED);
}

void RoUninitialize() { com::CoUninitialize(); }

HRESULT RoActivateInstance(HSTRING activatableClassId, void** instance) {
  if (instance == nullptr) return com::E_POINTER;
  *instance = nullptr;
  if (HRESULT hr = com::ApartmentAvailable(); hr != win32::S_OK) return hr;
  const RuntimeClass* c = Find(activatableClassId);
  if (c == nullptr) return com::REGDB_E_CLASSNOTREG;
  if (c->activate == nullptr) return com::E_NOTIMPL;
  return HandOut(c->activate(), com::IID_IInspectable, instance);
}

HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory) {
  if (factory == nullptr || iid == nullptr) return com::E_POINTER;
  *factory = nullptr;
  if (HRESULT hr = com::ApartmentAvailable(); hr != win32::S_OK) return hr;
  const RuntimeClass* c = Find(activatableClassId);
  if (c == nullptr) return com::REGDB_E_CLASSNOTREG;
  return HandOut(new Factory(*c), *iid, factory);
}

}  // namespace zx::platform::winrt
