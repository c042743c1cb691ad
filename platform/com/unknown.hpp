#pragma once

// COM interfaces declared as C++ classes: a class of pure virtual functions, no virtual
// destructor, lays out its table as COM does (the object's first word points at the entries, in
// declaration order, each taking the object first), so such objects cross to code that calls by
// slot (UnknownTable) and back.

#include <atomic>

#include "platform/com/com.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::com {

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// The IUnknown part of an object that answers one interface besides IUnknown: an atomic count,
// 1 at creation, and the object freed at its last Release.
template <class Interface, const IID* kInterfaceId>
class UnknownOf : public Interface {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (SameId(*riid, IID_IUnknown) || SameId(*riid, *kInterfaceId)) {
      AddRef();
      *out = static_cast<Interface*>(this);
      return win32::S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return refs_.fetch_add(1) + 1; }
  ULONG Release() override {
    const ULONG left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  // Declared after the interface's entries, so its table keeps COM's layout.
  virtual ~UnknownOf() = default;

 private:
  std::atomic<ULONG> refs_{1};
};

// A copy of the text in task memory (CoTaskMemFree frees it): E_INVALIDARG for a null text or
// out-address, E_OUTOFMEMORY when it cannot be allocated.
HRESULT SHStrDupW(const win32::WCHAR* text, win32::WCHAR** out);

}  // namespace zx::platform::com
