#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "provider/winrt/guid.hpp"
#include "provider/winrt/hstring.hpp"
#include "provider/winrt/iunknown/iunknown.hpp"
#include "provider/winrt/kernel32/heap.hpp"
#include "provider/winrt_interface/storageapi/com_server.hpp"

namespace zx::skyfold::storageapi {
namespace {

using platform::com::CLASS_E_NOAGGREGATION;
using platform::com::E_NOINTERFACE;
using platform::com::E_NOTIMPL;
using platform::com::E_POINTER;
using platform::com::IID_IInspectable;
using platform::com::IID_IUnknown;
using platform::com::SameId;
using platform::win32::E_FAIL;
using platform::win32::S_OK;
using platform::win32::ULONG;
namespace iunknown = winrt::iunknown;
namespace kernel32 = winrt::kernel32;

std::string addressText(const void* p) { return fmt::format("{}", p); }
std::string iidText(const IID* iid) { return iid == nullptr ? "<nil>" : winrt::GUIDToString(*iid); }

// What the shared entries hand a hand-built object's calls to; the final release returns the
// object and its table to the process heap.
template <class Record>
class RecordHandler : public iunknown::Instance {
 public:
  RecordHandler(Record* record, bool logsCounts) : record_(record), logsCounts_(logsCounts) {}
  platform::win32::GUID GetIID() override { return record_->iid; }
  ULONG AddRef() override {
    auto count = record_->refs.fetch_add(1) + 1;
    if (logsCounts_) zx::log::Entry().WithField("refCount", count).Debug("[StatusUISourceFactory] AddRef");
    return static_cast<ULONG>(count);
  }
  ULONG Release() override {
    auto count = record_->refs.fetch_sub(1) - 1;
    if (logsCounts_) zx::log::Entry().WithField("refCount", count).Debug("[StatusUISourceFactory] Release");
    if (count > 0) return static_cast<ULONG>(count);
    if (logsCounts_) zx::log::Entry().Debug("[StatusUISourceFactory] Ref count reached 0, freeing instance");
    iunknown::removeInstance(record_);
    Entry* table = record_->RawVTable;
    kernel32::heapFree(table);
    kernel32::DeleteOnHeap(record_);
    return 0;
  }

 private:
  Record* record_;
  bool logsCounts_;
};

HRESULT queryInterface(void* object, const IID* iid, void** out) {
  auto handler = iunknown::GetInstance(object);
  if (handler == nullptr) {
    zx::log::Entry().Error("[COM] QueryInterface called but instance not found in registry");
    return E_POINTER;
  }
  return iunknown::AnswerQuery(object, true, handler->GetIID(), true, iid, out);
}

// A record with its table of `slots` entries, the shared three first, entered in the registry.
template <class Record>
Record* newObject(std::size_t slots, const IID& iid, bool logsCounts) {
  auto* record = kernel32::NewOnHeap<Record>();
  record->RawVTable = static_cast<Entry*>(kernel32::heapAlloc(slots * sizeof(Entry)));
  auto shared = iunknown::RegisterInstance(record, std::make_shared<RecordHandler<Record>>(record, logsCounts));
  record->RawVTable[0] = reinterpret_cast<Entry>(&queryInterface);
  record->RawVTable[1] = shared.AddRef;
  record->RawVTable[2] = shared.Release;
  record->iid = iid;
  record->refs.store(1);
  return record;
}

template <class F>
Entry entry(F* f) {
  return reinterpret_cast<Entry>(f);
}

void releaseObject(void* object) { platform::com::UnknownTable(object)->Release(object); }

bool anyOf(const IID* iid, std::initializer_list<IID> ids) {
  if (iid == nullptr) return false;
  for (const auto& id : ids)
    if (SameId(*iid, id)) return true;
  return false;
}

// Slot 3 of the custom-state class factory.
HRESULT createInstance(void* self, void* outer, const IID* riid, void** out) {
  auto log = zx::log::Entry();
  if (out == nullptr) {
    log.Error("[ClassFactory] CreateInstance: ppvObject is nil");
    return E_POINTER;
  }
  *out = nullptr;
  try {
    if (outer != nullptr) {
      log.Error("[ClassFactory] CreateInstance: aggregation not supported");
      return CLASS_E_NOAGGREGATION;
    }
    auto* factory = static_cast<classFactory*>(self);
    std::vector<std::string> userIDs;
    if (factory->usersContextMap != nullptr)
      factory->usersContextMap->Range([&](const std::string& id, const auto&) {
        userIDs.push_back(id);
        return true;
      });
    log.WithField("userIDs", fmt::format("[{}]", fmt::join(userIDs, " "))).Trace("[ClassFactory] CreateInstance: user contexts available");
    auto provider = NewCustomStateProvider(factory->usersContextMap);
    if (!provider) {
      log.WithError(provider.error()).Error("[ClassFactory] Failed to create CustomStateProvider");
      return E_FAIL;
    }
    if (!anyOf(riid, {IIDIStorageProviderItemPropertySource, IID_IInspectable, IID_IUnknown})) {
      releaseObject(*provider);
      log.WithField("riid", iidText(riid)).Warn("[ClassFactory] Requested interface not supported");
      return E_NOINTERFACE;
    }
    *out = *provider;
    return S_OK;
  } catch (const std::exception& e) {
    log.WithField("panic", std::string(e.what())).Error("[ClassFactory] PANIC in CreateInstance");
    *out = nullptr;
    return E_UNEXPECTED;
  }
}

// Slot 3 of the status-UI class factory; unlike the custom-state one it catches no fault.
HRESULT statusUICreateInstance(void* self, void* outer, const IID* riid, void** out) {
  auto log = zx::log::Entry();
  log.WithField("instPtr", addressText(self))
      .WithField("pUnkOuter", addressText(outer))
      .WithField("riid", iidText(riid))
      .Debug("[StatusUIClassFactory] CreateInstance called");
  if (out == nullptr) {
    log.Error("[StatusUIClassFactory] CreateInstance: ppvObject is nil");
    return E_POINTER;
  }
  *out = nullptr;
  if (outer != nullptr) {
    log.Error("[StatusUIClassFactory] CreateInstance: aggregation not supported");
    return CLASS_E_NOAGGREGATION;
  }
  auto factory = NewStatusUISourceFactory();
  if (!factory) {
    log.WithError(factory.error()).Error("[StatusUIClassFactory] Failed to create StatusUISourceFactory");
    return E_FAIL;
  }
  if (!anyOf(riid, {IIDIStorageProviderStatusUISourceFactory, IID_IInspectable, IID_IUnknown})) {
    releaseObject(*factory);
    log.WithField("riid", iidText(riid)).Warn("[StatusUIClassFactory] Requested interface not supported");
    return E_NOINTERFACE;
  }
  *out = *factory;
  log.WithField("riid", iidText(riid)).Info("[StatusUIClassFactory] Successfully created StatusUISourceFactory instance");
  return S_OK;
}

HRESULT lockServer(void* self, std::int32_t lock) {
  auto count = lock != 0 ? static_cast<classFactory*>(self)->dllRefPtr->fetch_add(1) + 1
                         : static_cast<classFactory*>(self)->dllRefPtr->fetch_sub(1) - 1;
  zx::log::Entry().Debug(fmt::format("[ClassFactory] LockServer({}): DLL ref count = {}", lock != 0 ? "TRUE" : "FALSE",
                                     count));
  return S_OK;
}

HRESULT statusUILockServer(void* self, std::int32_t lock) {
  auto* ref = static_cast<classFactory*>(self)->dllRefPtr;
  auto count = lock != 0 ? ref->fetch_add(1) + 1 : ref->fetch_sub(1) - 1;
  zx::log::Entry().WithField("fLock", lock).WithField("dllRefCount", count).Debug("[StatusUIClassFactory] LockServer called");
  return S_OK;
}

HRESULT getIIds(void*, std::uint32_t* count, IID** iids) {
  if (count != nullptr) *count = 0;
  if (iids != nullptr) *iids = nullptr;
  return S_OK;
}

HRESULT getRuntimeClassName(void*, HSTRING* out) {
  if (out == nullptr) return E_POINTER;
  auto name = winrt::NewHString("CustomStateProvider");
  *out = name ? *name : nullptr;
  return name ? S_OK : E_FAIL;
}

HRESULT getTrustLevel(void*, std::int32_t* level) {
  if (level != nullptr) *level = 0;
  return S_OK;
}

HRESULT statusUIFactoryGetIids(void* self, std::uint32_t* count, IID** iids) {
  zx::log::Entry().Debug("[StatusUISourceFactory] GetIids called");
  return getIIds(self, count, iids);
}

HRESULT statusUIFactoryGetRuntimeClassName(void*, HSTRING* out) {
  zx::log::Entry().Debug("[StatusUISourceFactory] GetRuntimeClassName called");
  if (out != nullptr) *out = nullptr;
  return S_OK;
}

HRESULT statusUIFactoryGetTrustLevel(void* self, std::int32_t* level) {
  zx::log::Entry().Debug("[StatusUISourceFactory] GetTrustLevel called");
  return getTrustLevel(self, level);
}

// No status UI is offered: Explorer falls back to its own.
HRESULT getStatusUISource(void*, HSTRING syncRootID, void** out) {
  auto log = zx::log::Entry();
  try {
    auto id = hstringToString(syncRootID);
    if (!id) log.WithError(id.error()).Error("[StatusUISourceFactory] Failed to convert HSTRING to string");
    log.WithField("syncRootID", id ? *id : std::string("<unknown>")).Debug("[StatusUISourceFactory] GetStatusUISource called");
    if (out != nullptr) *out = nullptr;
    log.Warn("[StatusUISourceFactory] Returning E_NOTIMPL (no status UI implementation)");
    return E_NOTIMPL;
  } catch (const std::exception& e) {
    log.WithField("panic", std::string(e.what())).Error("[StatusUISourceFactory] PANIC in GetStatusUISource");
    if (out != nullptr) *out = nullptr;
    return E_UNEXPECTED;
  }
}

std::mutex statusUIFactoryMutex;

}  // namespace

zx::Result<classFactory*> NewClassFactory(std::atomic<std::int32_t>* dllRefCount,
                                          usercontext::UserContextMap* usersContextMap) {
  auto* factory = newObject<classFactory>(5, IIDIClassFactory, false);
  factory->RawVTable[3] = entry(&createInstance);
  factory->RawVTable[4] = entry(&lockServer);
  factory->dllRefPtr = dllRefCount;
  factory->usersContextMap = usersContextMap;
  zx::log::Entry().WithField("instPtr", addressText(factory)).Debug("[ClassFactory] Successfully created class factory instance");
  return factory;
}

zx::Result<classFactory*> NewStatusUIClassFactory(std::atomic<std::int32_t>* dllRefCount) {
  zx::log::Entry().Debug("[StatusUIClassFactory] Creating new COM class factory instance");
  auto* factory = newObject<classFactory>(5, IIDIClassFactory, false);
  factory->RawVTable[3] = entry(&statusUICreateInstance);
  factory->RawVTable[4] = entry(&statusUILockServer);
  factory->dllRefPtr = dllRefCount;
  zx::log::Entry().WithField("instPtr", addressText(factory)).Debug("[StatusUIClassFactory] Successfully created class factory instance");
  return factory;
}

zx::Result<customStateProvider*> NewCustomStateProvider(usercontext::UserContextMap* usersContextMap) {
  auto* provider = newObject<customStateProvider>(7, IIDIStorageProviderItemPropertySource, false);
  provider->RawVTable[3] = entry(&getIIds);
  provider->RawVTable[4] = entry(&getRuntimeClassName);
  provider->RawVTable[5] = entry(&getTrustLevel);
  provider->RawVTable[6] = entry(&getItemProperties);
  provider->usersContextMap = usersContextMap;
  return provider;
}

zx::Result<StatusUISourceFactory*> NewStatusUISourceFactory() {
  std::lock_guard guard(statusUIFactoryMutex);
  auto* factory = newObject<StatusUISourceFactory>(7, IIDIStorageProviderStatusUISourceFactory, true);
  factory->RawVTable[3] = entry(&statusUIFactoryGetIids);
  factory->RawVTable[4] = entry(&statusUIFactoryGetRuntimeClassName);
  factory->RawVTable[5] = entry(&statusUIFactoryGetTrustLevel);
  factory->RawVTable[6] = entry(&getStatusUISource);
  zx::log::Entry().Info("[StatusUISourceFactory] Factory instance created");
  return factory;
}

zx::Result<std::string> hstringToString(HSTRING hstring) {
  if (hstring == nullptr) return std::string();
  std::uint32_t length = 0;
  const char16_t* buffer = winrt::windowsGetStringRawBuffer(hstring, &length);
  if (buffer == nullptr) {
    if (length == 0) return std::string();
    zx::log::Entry()
        .WithField("length", length)
        .WithField("callErr", std::string("null buffer"))
        .Warn("[CustomStateProvider] WindowsGetStringRawBuffer returned NULL with non-zero length");
    return zx::fail("WindowsGetStringRawBuffer failed");
  }
  return winrt::HStringToString(hstring);
}

}  // namespace zx::skyfold::storageapi
