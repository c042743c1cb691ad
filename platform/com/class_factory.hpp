#pragma once

// The class object's interface, through which a server makes the objects of its class.

#include "platform/com/unknown.hpp"

namespace zx::platform::com {

class IClassFactory : public IUnknown {
 public:
  virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** object) = 0;
  virtual HRESULT LockServer(win32::BOOL lock) = 0;

 protected:
  ~IClassFactory() = default;
};

}  // namespace zx::platform::com
