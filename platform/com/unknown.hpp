#pragma once

// COM interfaces declared as C++ classes: a class of pure virtual functions, no virtual
// destructor, lays out its table as COM does (the object's first word points at the entries, in
// declaration order, each taking the object first), so such objects cross to code that calls by
// slot (UnknownTable) and back.

#include "platform/com/com.hpp"

namespace zx::platform::com {

class IUnknown {
 public:
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// A copy of the text in task memory (CoTaskMemFree frees it): E_INVALIDARG for a null text or
// out-address, E_OUTOFMEMORY when it cannot be allocated.
HRESULT SHStrDupW(const win32::WCHAR* text, win32::WCHAR** out);

}  // namespace zx::platform::com
