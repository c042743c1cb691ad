/*
 * Calls the collection interfaces by vtable entry and turns their out-parameters into results. The
 * helpers at the top take the entry as an argument because views and vectors share call shapes but
 * not positions: IndexOf is entry 8 on a view and 9 on a vector, GetMany 9 and 16. A failed call
 * returns its error and drops whatever was written to the out-parameters.
 */
#include "provider/winrt/windows/foundation/collections/collections.hpp"

namespace zx::skyfold::winrt::foundation::collections {
namespace {

zx::Result<void*> ElementAt(void* iface, int slot, std::uint32_t index) {
  void* cell = nullptr;
  if (auto s = Check(CallSlot(iface, slot, index, &cell)); !s) return zx::fail(s.error());
  return cell;
}

zx::Result<std::pair<std::uint32_t, bool>> IndexIn(void* iface, int slot, void* value) {
  std::uint32_t index = 0;
  // A WinRT boolean is one byte, hence the 8-bit cell. The index means something only when this
  // flag is set.
  std::uint8_t found = 0;
  if (auto s = Check(CallSlot(iface, slot, value, &index, &found)); !s) return zx::fail(s.error());
  return std::pair{index, found != 0};
}

zx::Result<std::vector<void*>> ManyFrom(void* iface, int slot, std::uint32_t start, std::uint32_t capacity) {
  std::vector<void*> items(capacity, nullptr);
  std::uint32_t actual = 0;
  if (auto s = Check(CallSlot(iface, slot, start, capacity, items.data(), &actual)); !s) return zx::fail(s.error());
  // Cuts the null-filled tail: with a capacity of 8 and 3 elements delivered, the caller gets 3
  // entries, not 8.
  items.resize(actual);
  return items;
}

}  // namespace

zx::Result<std::vector<void*>> IIterator::GetMany(std::uint32_t capacity) const {
  std::vector<void*> items(capacity, nullptr);
  std::uint32_t actual = 0;
  // Passes no start index, unlike the vector calls, since an iterator reads on from its own
  // position; that is why ManyFrom doesn't fit here.
  if (auto s = Check(CallSlot(iface_, 9, capacity, items.data(), &actual)); !s) return zx::fail(s.error());
  items.resize(actual);
  return items;
}

zx::Result<IIterator> IIterable::First() const {
  auto it = GetObject(iface_, 6);
  if (!it) return zx::fail(it.error());
  return IIterator(*it);
}

zx::Result<void*> IVectorView::GetAt(std::uint32_t index) const { return ElementAt(iface_, 6, index); }
zx::Result<std::pair<std::uint32_t, bool>> IVectorView::IndexOf(void* value) const { return IndexIn(iface_, 8, value); }
zx::Result<std::vector<void*>> IVectorView::GetMany(std::uint32_t start, std::uint32_t capacity) const {
  return ManyFrom(iface_, 9, start, capacity);
}

zx::Result<void*> IVector::GetAt(std::uint32_t index) const { return ElementAt(iface_, 6, index); }

zx::Result<IVectorView> IVector::GetView() const {
  auto view = GetObject(iface_, 8);
  if (!view) return zx::fail(view.error());
  return IVectorView(*view);
}

zx::Result<std::pair<std::uint32_t, bool>> IVector::IndexOf(void* value) const { return IndexIn(iface_, 9, value); }
zx::Result<std::vector<void*>> IVector::GetMany(std::uint32_t start, std::uint32_t capacity) const {
  return ManyFrom(iface_, 16, start, capacity);
}

zx::Status IVector::ReplaceAll(const std::vector<void*>& items) const {
  // The count travels separately from the array, so an empty vector sends 0. The cast only meets
  // the parameter type, which isn't const.
  return Check(CallSlot(iface_, 17, static_cast<std::uint32_t>(items.size()), const_cast<void**>(items.data())));
}

}  // namespace zx::skyfold::winrt::foundation::collections
