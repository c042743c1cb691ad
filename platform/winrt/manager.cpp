// The storage-provider registry: sync-root registrations and the properties set on items,
// kept in the state file so that every process sees them.

#include <atomic>

#include "common/winpath.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"
#include "platform/winrt/async.hpp"
#include "platform/winrt/classes.hpp"
#include "platform/winrt/hstring.hpp"
#include "platform/winrt/testing.hpp"

namespace zx::platform::winrt {
namespace {

const HRESULT kNotFound = win32::HRESULT_FROM_WIN32(1168);  // ERROR_NOT_FOUND

// The failure the next Register answers with, set by a test; S_OK when none is due.
std::atomic<HRESULT> nextRegisterFailure{win32::S_OK};

HRESULT Register(void*, void* info) {
  if (HRESULT due = nextRegisterFailure.exchange(win32::S_OK); due != win32::S_OK) return due;
  if (info == nullptr) return com::E_POINTER;
  auto* own = ObjectOf<SyncRootInfo>(info);
  if (own == nullptr) return win32::E_INVALIDARG;
  SyncRootRecord record;
  if (HRESULT hr = own->ToRecord(record); hr != win32::S_OK) return hr;
  return StoreSyncRoot(record) ? win32::S_OK : win32::E_FAIL;
}

HRESULT Unregister(void*, HSTRING id) {
  auto text = TextOf(id);
  if (!text) return win32::E_INVALIDARG;
  bool found = false;
  auto changed = ChangeRegistry([&](RegistryState& state) -> Status {
    found = std::erase_if(state.SyncRoots, [&](const SyncRootRecord& r) { return r.Id == *text; }) > 0;
    return {};
  });
  if (!changed) return win32::E_FAIL;
  return found ? win32::S_OK : kNotFound;
}

HRESULT HandOutInfo(const SyncRootRecord& record, void** out) {
  return HandOut(SyncRootInfo::FromRecord(record), IID_IStorageProviderSyncRootInfo, out);
}

bool Holds(const std::string& root, const std::string& path) { return zx::winpath::has_prefix(path, root); }

HRESULT GetForPath(void*, void* folder, void** out) {
  if (out == nullptr || folder == nullptr) return com::E_POINTER;
  *out = nullptr;
  auto* item = ObjectOf<StorageItem>(folder);
  if (item == nullptr) return win32::E_INVALIDARG;
  auto state = LoadRegistry();
  if (!state) return win32::E_FAIL;
  for (const auto& r : state->SyncRoots) {
    if (Holds(r.Path, item->path())) return HandOutInfo(r, out);
  }
  return kNotFound;
}

HRESULT GetForId(void*, HSTRING id, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  auto text = TextOf(id);
  if (!text) return win32::E_INVALIDARG;
  auto state = LoadRegistry();
  if (!state) return win32::E_FAIL;
  for (const auto& r : state->SyncRoots) {
    if (r.Id == *text) return HandOutInfo(r, out);
  }
  return kNotFound;
}

HRESULT GetCurrent(void*, void** out) {
  if (out == nullptr) return com::E_POINTER;
  *out = nullptr;
  auto state = LoadRegistry();
  if (!state) return win32::E_FAIL;
  std::vector<void*> items;
  for (const auto& r : state->SyncRoots) {
    void* info = nullptr;
    HandOutInfo(r, &info);
    items.push_back(info);
  }
  return HandOut(NewVectorView(IID_IVectorView_StorageProviderSyncRootInfo, std::move(items)),
                 IID_IVectorView_StorageProviderSyncRootInfo, out);
}

// Iterator entries, as Windows calls them on an iterable it is given.
using FirstEntry = HRESULT (*)(void*, void**);
using CurrentEntry = HRESULT (*)(void*, void**);
using FlagEntry = HRESULT (*)(void*, boolean*);
using ManyEntry = HRESULT (*)(void*, UINT32, void**, UINT32*);

template <class Entry>
Entry EntryAt(void* iface, int slot) {
  return reinterpret_cast<Entry>((*static_cast<Slot**>(iface))[slot]);
}

HRESULT ReadProperty(void* item, std::vector<ItemPropertyRecord>& out) {
  auto* property = ObjectOf<ItemProperty>(item);
  Drop(item);
  if (property == nullptr) return win32::E_INVALIDARG;
  std::lock_guard lock(property->mu);
  out.push_back(property->record);
  return win32::S_OK;
}

// Reads the list through First, GetCurrent, MoveNext and GetMany, releasing every item received.
HRESULT ReadProperties(void* iterable, std::vector<ItemPropertyRecord>& out) {
  void* iterator = nullptr;
  if (HRESULT hr = EntryAt<FirstEntry>(iterable, 6)(iterable, &iterator); hr != win32::S_OK) return hr;
  HRESULT result = win32::S_OK;
  boolean has = 0;
  result = EntryAt<FlagEntry>(iterator, 7)(iterator, &has);
  if (result == win32::S_OK && has != 0) {
    void* first = nullptr;
    result = EntryAt<CurrentEntry>(iterator, 6)(iterator, &first);
    if (result == win32::S_OK) result = ReadProperty(first, out);
    if (result == win32::S_OK) result = EntryAt<FlagEntry>(iterator, 8)(iterator, &has);
    while (result == win32::S_OK) {
      void* batch[4] = {};
      UINT32 got = 0;
      result = EntryAt<ManyEntry>(iterator, 9)(iterator, 4, batch, &got);
      if (result != win32::S_OK || got == 0) break;
      for (UINT32 i = 0; i < got; ++i) {
        HRESULT read = ReadProperty(batch[i], out);
        if (result == win32::S_OK) result = read;
      }
    }
  }
  Drop(iterator);
  return result;
}

HRESULT SetAsync(void*, void* item, void* properties, void** action) {
  if (action == nullptr || item == nullptr || properties == nullptr) return com::E_POINTER;
  *action = nullptr;
  auto* storage_item = ObjectOf<StorageItem>(item);
  if (storage_item == nullptr) return win32::E_INVALIDARG;
  void* iterable = nullptr;
  com::UnknownTable(properties)->QueryInterface(properties, &IID_IIterable_StorageProviderItemProperty, &iterable);
  if (iterable == nullptr) return com::E_NOINTERFACE;
  std::vector<ItemPropertyRecord> records;
  HRESULT hr = ReadProperties(iterable, records);
  Drop(iterable);
  if (hr != win32::S_OK) return hr;
  return StartAsync(
      kAction,
      [path = storage_item->path(), records = std::move(records)]() -> AsyncOutcome {
        auto changed = ChangeRegistry([&](RegistryState& state) -> Status {
          if (records.empty()) {
            state.ItemProperties.erase(path);
          } else {
            state.ItemProperties[path] = records;
          }
          return {};
        });
        return {changed ? win32::S_OK : win32::E_FAIL, nullptr};
      },
      action);
}

}  // namespace

std::vector<Slot> SyncRootManagerStaticsMembers() {
  return {SlotOf(&Register), SlotOf(&Unregister), SlotOf(&GetForPath), SlotOf(&GetForId), SlotOf(&GetCurrent)};
}

std::vector<Slot> ItemPropertiesStaticsMembers() { return {SlotOf(&SetAsync)}; }

namespace testing {

void FailNextRegister(HRESULT error) { nextRegisterFailure = error; }

Status AddSyncRoot(const SyncRootRecord& record) { return StoreSyncRoot(record); }

Result<std::vector<ItemPropertyRecord>> ItemPropertiesOf(const std::string& path) {
  auto state = LoadRegistry();
  if (!state) return fail(state.error());
  auto it = state->ItemProperties.find(path);
  if (it == state->ItemProperties.end()) return std::vector<ItemPropertyRecord>{};
  return it->second;
}

}  // namespace testing
}  // namespace zx::platform::winrt
