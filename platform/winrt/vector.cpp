// Windows.Foundation.Collections.IVector and IVectorView over object elements.

#include "platform/winrt/classes.hpp"

namespace zx::platform::winrt {

// The entries behind both the vector and its view. Each address in items_ carries one reference
// owned by the vector: entries that store an address retain it, entries that remove one drop it,
// and entries that hand one out add a reference for the caller.
struct VectorEntries {
  // Returns the list itself without locking, so callers take Lock first and keep it while they use
  // the reference.
  static std::vector<void*>& Of(void* iface) { return Self<Vector>(iface).items_; }
  static std::mutex& Lock(void* iface) { return Self<Vector>(iface).mu_; }

  static HRESULT GetAt(void* iface, UINT32 index, void** item) {
    if (item == nullptr) return com::E_POINTER;
    *item = nullptr;
    // Held through the Retain below; otherwise a RemoveAt on another thread could release the item
    // between the lookup and the added reference.
    std::lock_guard lock(Lock(iface));
    auto& items = Of(iface);
    if (index >= items.size()) return com::E_BOUNDS;
    *item = Retain(items[index]);
    return win32::S_OK;
  }

  static HRESULT Size(void* iface, UINT32* size) {
    if (size == nullptr) return com::E_POINTER;
    std::lock_guard lock(Lock(iface));
    *size = static_cast<UINT32>(Of(iface).size());
    return win32::S_OK;
  }

  // The view is a snapshot: its items are copied with a reference of their own, so later changes
  // to the vector do not show in it.
  static HRESULT GetView(void* iface, void** view) {
    if (view == nullptr) return com::E_POINTER;
    std::vector<void*> copy;
    {
      std::lock_guard lock(Lock(iface));
      for (void* item : Of(iface)) copy.push_back(Retain(item));
    }
    auto& self = Self<Vector>(iface);
    // The references in copy pass to the new view, which drops them when it is destroyed.
    return HandOut(NewVectorView(self.view_iid_, std::move(copy)), self.view_iid_, view);
  }

  static HRESULT IndexOf(void* iface, void* value, UINT32* index, boolean* found) {
    if (index == nullptr || found == nullptr) return com::E_POINTER;
    std::lock_guard lock(Lock(iface));
    auto& items = Of(iface);
    *index = 0;
    *found = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Compares addresses, so the same object reached through another of its interfaces is not
      // found. With duplicates the first index wins; without a match the answer is S_OK with index
      // and found both 0.
      if (items[i] == value) {
        *index = static_cast<UINT32>(i);
        *found = 1;
        break;
      }
    }
    return win32::S_OK;
  }

  static HRESULT SetAt(void* iface, UINT32 index, void* value) {
    void* old = nullptr;
    {
      std::lock_guard lock(Lock(iface));
      auto& items = Of(iface);
      if (index >= items.size()) return com::E_BOUNDS;
      // The new value gains its reference before the old one loses its own, so setting an item to
      // itself keeps it alive.
      old = std::exchange(items[index], Retain(value));
    }
    // Dropped outside the lock, because a last release runs the item's destructor; the other
    // removing entries do the same.
    Drop(old);
    return win32::S_OK;
  }

  static HRESULT InsertAt(void* iface, UINT32 index, void* value) {
    std::lock_guard lock(Lock(iface));
    auto& items = Of(iface);
    // An index equal to the size is allowed and appends: with 3 items, 3 is valid and 4 gives
    // E_BOUNDS.
    if (index > items.size()) return com::E_BOUNDS;
    items.insert(items.begin() + index, Retain(value));
    return win32::S_OK;
  }

  static HRESULT RemoveAt(void* iface, UINT32 index) {
    void* old = nullptr;
    {
      std::lock_guard lock(Lock(iface));
      auto& items = Of(iface);
      if (index >= items.size()) return com::E_BOUNDS;
      // The list holds plain addresses, so erasing releases nothing; the vector's reference moves
      // to old and is dropped below.
      old = items[index];
      items.erase(items.begin() + index);
    }
    Drop(old);
    return win32::S_OK;
  }

  static HRESULT Append(void* iface, void* value) {
    std::lock_guard lock(Lock(iface));
    Of(iface).push_back(Retain(value));
    return win32::S_OK;
  }

  static HRESULT RemoveAtEnd(void* iface) {
    void* old = nullptr;
    {
      std::lock_guard lock(Lock(iface));
      auto& items = Of(iface);
      if (items.empty()) return com::E_BOUNDS;
      old = items.back();
      items.pop_back();
    }
    Drop(old);
    return win32::S_OK;
  }

  static HRESULT Clear(void* iface) {
    std::vector<void*> old;
    {
      std::lock_guard lock(Lock(iface));
      // Empties the vector in one step, so other threads see either the full list or none of it
      // while the items are released.
      old.swap(Of(iface));
    }
    for (void* item : old) Drop(item);
    return win32::S_OK;
  }

  static HRESULT GetMany(void* iface, UINT32 start, UINT32 capacity, void** items, UINT32* actual) {
    if (actual == nullptr || (items == nullptr && capacity > 0)) return com::E_POINTER;
    std::lock_guard lock(Lock(iface));
    auto& all = Of(iface);
    *actual = 0;
    // A start equal to the size is a valid end of iteration and gives S_OK with 0 items; only a
    // start beyond it is out of bounds.
    if (start > all.size()) return com::E_BOUNDS;
    // actual doubles as the write position. With 5 items, start 3 and capacity 4, items 3 and 4
    // are written and actual ends at 2. The caller must release what it receives.
    for (std::size_t i = start; i < all.size() && *actual < capacity; ++i) items[(*actual)++] = Retain(all[i]);
    return win32::S_OK;
  }

  static HRESULT ReplaceAll(void* iface, UINT32 count, void** values) {
    if (values == nullptr && count > 0) return com::E_POINTER;
    std::vector<void*> fresh;
    // The new items are retained before the old ones are dropped, so an object present in both
    // lists survives the change.
    for (UINT32 i = 0; i < count; ++i) fresh.push_back(Retain(values[i]));
    {
      std::lock_guard lock(Lock(iface));
      // After the swap, fresh holds the previous items, and the loop below releases those.
      fresh.swap(Of(iface));
    }
    for (void* item : fresh) Drop(item);
    return win32::S_OK;
  }
};

Vector::Vector(const IID& vector_iid, const IID& view_iid, std::vector<void*> items)
    : Object("Windows.Foundation.Collections.IVector`1"), view_iid_(view_iid), items_(std::move(items)) {
  // Equal ids mark a view. Its table is not a prefix of the vector's: IndexOf is slot 8 in a view
  // but slot 9 in a vector, where GetView comes before it. In both cases the constructor takes
  // over the references in items.
  if (com::SameId(vector_iid, view_iid)) {
    Implement({view_iid}, {SlotOf(&VectorEntries::GetAt), SlotOf(&VectorEntries::Size), SlotOf(&VectorEntries::IndexOf),
                           SlotOf(&VectorEntries::GetMany)});
    return;
  }
  Implement({vector_iid}, {SlotOf(&VectorEntries::GetAt), SlotOf(&VectorEntries::Size), SlotOf(&VectorEntries::GetView),
                           SlotOf(&VectorEntries::IndexOf), SlotOf(&VectorEntries::SetAt),
                           SlotOf(&VectorEntries::InsertAt), SlotOf(&VectorEntries::RemoveAt),
                           SlotOf(&VectorEntries::Append), SlotOf(&VectorEntries::RemoveAtEnd),
                           SlotOf(&VectorEntries::Clear), SlotOf(&VectorEntries::GetMany),
                           SlotOf(&VectorEntries::ReplaceAll)});
}

Vector::~Vector() {
  for (void* item : items_) Drop(item);
}

// Copies the addresses without adding references, so they are good only as long as the vector
// still holds the items.
std::vector<void*> Vector::Items() {
  std::lock_guard lock(mu_);
  return items_;
}

Object* NewVectorView(const IID& view_iid, std::vector<void*> items) {
  // A view is a vector that answers only the view's id and its four entries.
  return new Vector(view_iid, view_iid, std::move(items));
}

}  // namespace zx::platform::winrt
