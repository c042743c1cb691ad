#pragma once

// Windows.Foundation.Collections: iterables, iterators, vectors and vector views. Elements are
// untyped interface addresses that the caller turns into the wrapper of the element type; an
// element handed out is a reference that the caller releases. Sizes and indices are UInt32.

#include <cstdint>
#include <vector>

#include "provider/winrt/call.hpp"

namespace zx::skyfold::winrt::foundation::collections {

class IIterator : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Result<void*> GetCurrent() const { return GetObject(iface_, 6); }
  zx::Result<bool> GetHasCurrent() const { return GetBool(iface_, 7); }
  zx::Result<bool> MoveNext() const { return GetBool(iface_, 8); }
  // Up to `capacity` elements from the current one on.
  zx::Result<std::vector<void*>> GetMany(std::uint32_t capacity) const;
};

class IIterable : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Result<IIterator> First() const;
};

class IVectorView : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Result<void*> GetAt(std::uint32_t index) const;
  zx::Result<std::uint32_t> GetSize() const { return GetValue<std::uint32_t>(iface_, 7); }
  // The index and whether the element was found.
  zx::Result<std::pair<std::uint32_t, bool>> IndexOf(void* value) const;
  zx::Result<std::vector<void*>> GetMany(std::uint32_t start, std::uint32_t capacity) const;
};

class IVector : public IInspectable {
 public:
  using IInspectable::IInspectable;
  zx::Result<void*> GetAt(std::uint32_t index) const;
  zx::Result<std::uint32_t> GetSize() const { return GetValue<std::uint32_t>(iface_, 7); }
  zx::Result<IVectorView> GetView() const;
  zx::Result<std::pair<std::uint32_t, bool>> IndexOf(void* value) const;
  zx::Status SetAt(std::uint32_t index, void* value) const { return Check(CallSlot(iface_, 10, index, value)); }
  zx::Status InsertAt(std::uint32_t index, void* value) const { return Check(CallSlot(iface_, 11, index, value)); }
  zx::Status RemoveAt(std::uint32_t index) const { return Check(CallSlot(iface_, 12, index)); }
  zx::Status Append(void* value) const { return Check(CallSlot(iface_, 13, value)); }
  zx::Status RemoveAtEnd() const { return Check(CallSlot(iface_, 14)); }
  zx::Status Clear() const { return Check(CallSlot(iface_, 15)); }
  zx::Result<std::vector<void*>> GetMany(std::uint32_t start, std::uint32_t capacity) const;
  zx::Status ReplaceAll(const std::vector<void*>& items) const;
};

}  // namespace zx::skyfold::winrt::foundation::collections
