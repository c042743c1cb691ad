#include "provider/winrt/array_iterable.hpp"

#include <cstring>
#include <memory>

#include "provider/winrt/call.hpp"
#include "provider/winrt/guid.hpp"
#include "provider/winrt/iunknown/iunknown.hpp"
#include "provider/winrt/kernel32/heap.hpp"

namespace zx::skyfold::winrt {
namespace {

using iunknown::ObjectHeader;
using platform::win32::E_FAIL;
using platform::win32::S_OK;

using platform::com::E_BOUNDS;

// The shared list: its destruction releases the object items.
struct ItemList {
  std::vector<ArrayItem> items;
  ~ItemList() {
    for (const auto& item : items) {
      if (item.kind == ArrayItem::Kind::kObject) ReleaseIf(item.object);
    }
  }
};

std::shared_ptr<ItemList> NewList(std::vector<ArrayItem> items) {
  auto list = std::make_shared<ItemList>();
  list->items = std::move(items);
  return list;
}

// The iterable and its iterators each hold the list; whichever is freed last frees it.
struct arrayIterable {
  ObjectHeader header;
  std::shared_ptr<ItemList> list;
  std::string itemSignature;
};

struct collectionsIterator {
  ObjectHeader header;
  std::shared_ptr<ItemList> list;
  std::int64_t index = 0;
  std::string itemSignature;
};

template <class Record>
class ArrayInstance final : public iunknown::Instance {
 public:
  explicit ArrayInstance(Record* record) : record_(record) {}
  GUID GetIID() override { return record_->header.IID; }
  ULONG AddRef() override { return iunknown::AddRefHeader(record_->header); }
  ULONG Release() override {
    ULONG left = iunknown::ReleaseHeader(record_->header);
    if (left == 0) Free();
    return left;
  }

 private:
  // Nothing can lead to the record any more before its memory goes back to the heap.
  void Free() {
    Record* record = record_;
    record->list.reset();
    iunknown::removeInstance(record);  // this handler lives on in the caller's copy
    iunknown::FreeRecord(record, record->header);
  }

  Record* record_;
};

HRESULT getIids(void*, ULONG* count, GUID** iids) {
  if (count != nullptr) *count = 0;
  if (iids != nullptr) *iids = nullptr;
  return S_OK;
}

HRESULT getRuntimeClassName(void*, HSTRING* name) {
  if (name != nullptr) *name = nullptr;
  return S_OK;
}

HRESULT getTrustLevel(void*, std::int32_t* level) {
  if (level != nullptr) *level = 0;
  return S_OK;
}

void* MakeIterator(std::shared_ptr<ItemList> list, std::string itemSignature);

HRESULT first(void* object, void** out) {
  auto* iterable = static_cast<arrayIterable*>(object);
  if (iterable->list == nullptr) return E_FAIL;
  if (out == nullptr) return iunknown::E_POINTER;
  *out = MakeIterator(iterable->list, iterable->itemSignature);
  return S_OK;
}

// Writes one item in its form at `at`, with a reference of its own for an object.
void WriteItem(const ArrayItem& item, unsigned char* at) {
  if (item.kind == ArrayItem::Kind::kObject) {
    if (item.object != nullptr) CallSlot<ULONG>(item.object, 1);
    std::memcpy(at, &item.object, sizeof(void*));
    return;
  }
  std::memcpy(at, &item.bits, item.width);  // the low bytes, as x64 keeps them
}

bool InRange(const ItemList& list, std::int64_t index) {
  return index >= 0 && index < static_cast<std::int64_t>(list.items.size());
}

HRESULT getCurrent(void* object, void* out) {
  auto* it = static_cast<collectionsIterator*>(object);
  if (it->list == nullptr) return E_FAIL;
  if (!InRange(*it->list, it->index)) return E_BOUNDS;
  if (out == nullptr) return iunknown::E_POINTER;
  WriteItem(it->list->items[it->index], static_cast<unsigned char*>(out));
  return S_OK;
}

HRESULT getHasCurrent(void* object, std::uint8_t* out) {
  auto* it = static_cast<collectionsIterator*>(object);
  if (it->list == nullptr) return E_FAIL;
  if (out == nullptr) return iunknown::E_POINTER;
  *out = InRange(*it->list, it->index) ? 1 : 0;
  return S_OK;
}

HRESULT moveNext(void* object, std::uint8_t* out) {
  auto* it = static_cast<collectionsIterator*>(object);
  if (it->list == nullptr) return E_FAIL;
  ++it->index;
  return getHasCurrent(object, out);
}

HRESULT getMany(void* object, std::uint32_t capacity, void* items, std::uint32_t* count) {
  auto* it = static_cast<collectionsIterator*>(object);
  if (it->list == nullptr) return E_FAIL;
  if (count == nullptr || (items == nullptr && capacity > 0)) return iunknown::E_POINTER;
  const ItemList& list = *it->list;
  std::int64_t size = static_cast<std::int64_t>(list.items.size());
  std::int64_t left = it->index >= 0 && it->index < size ? size - it->index : 0;
  auto n = static_cast<std::uint32_t>(std::min<std::int64_t>(capacity, left));
  auto* at = static_cast<unsigned char*>(items);
  for (std::uint32_t i = 0; i < n; ++i) {
    const ArrayItem& item = list.items[it->index];
    WriteItem(item, at);
    at += item.width;
    ++it->index;
  }
  *count = n;
  return S_OK;
}

template <class Record>
Record* MakeRecord(std::shared_ptr<ItemList> list, std::string itemSignature, std::string_view baseGUID,
                   std::vector<Entry> own) {
  auto* record = kernel32::NewOnHeap<Record>();
  auto shared = iunknown::RegisterInstance(record, std::make_shared<ArrayInstance<Record>>(record));
  std::vector<Entry> entries{shared.QueryInterface,
                             shared.AddRef,
                             shared.Release,
                             reinterpret_cast<Entry>(&getIids),
                             reinterpret_cast<Entry>(&getRuntimeClassName),
                             reinterpret_cast<Entry>(&getTrustLevel)};
  entries.insert(entries.end(), own.begin(), own.end());
  record->header.table = iunknown::NewTable(entries);
  record->list = std::move(list);
  record->header.IID = ParameterizedInstanceID(baseGUID, {itemSignature});
  record->itemSignature = std::move(itemSignature);
  iunknown::AddRefHeader(record->header);
  return record;
}

void* MakeIterator(std::shared_ptr<ItemList> list, std::string itemSignature) {
  return MakeRecord<collectionsIterator>(std::move(list), std::move(itemSignature), kIIteratorBaseGUID,
                                         {reinterpret_cast<Entry>(&getCurrent), reinterpret_cast<Entry>(&getHasCurrent),
                                          reinterpret_cast<Entry>(&moveNext), reinterpret_cast<Entry>(&getMany)});
}

}  // namespace

void* NewArrayIterable(std::vector<ArrayItem> items, std::string itemSignature) {
  return MakeRecord<arrayIterable>(NewList(std::move(items)), std::move(itemSignature), kIIterableBaseGUID,
                                   {reinterpret_cast<Entry>(&first)});
}

void* NewArrayIterator(std::vector<ArrayItem> items, std::string itemSignature) {
  return MakeIterator(NewList(std::move(items)), std::move(itemSignature));
}

}  // namespace zx::skyfold::winrt
