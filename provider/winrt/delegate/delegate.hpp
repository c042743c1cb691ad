#pragma once

// Program-implemented delegates (completion handlers) that Windows calls: the shared entry
// points QueryInterface, AddRef, Release and Invoke, which find a delegate's handler by its
// address. A delegate answers its own id and IUnknown's, not IInspectable's.

#include <array>
#include <cstdint>
#include <memory>

#include "provider/winrt/iunknown/iunknown.hpp"

namespace zx::skyfold::winrt::delegate {

using iunknown::Entry;
using iunknown::GUID;
using iunknown::HRESULT;
using iunknown::ULONG;

// The argument words Invoke passes on after the delegate's address.
using Arguments = std::array<std::uintptr_t, 9>;

class Delegate {
 public:
  virtual ~Delegate() = default;
  virtual GUID GetIID() = 0;
  virtual HRESULT Invoke(void* address, const Arguments& args) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
};

struct Callbacks {
  Entry QueryInterface;
  Entry AddRef;
  Entry Release;
  Entry Invoke;
};

Callbacks RegisterCallbacks(void* address, std::shared_ptr<Delegate> handler);
std::shared_ptr<Delegate> getInstance(void* address);
void removeInstance(void* address);

}  // namespace zx::skyfold::winrt::delegate
