#include "shell_extension/copy_hook/copy_hook_factory.hpp"

#include <new>

#include "platform/win32/error.hpp"
#include "shell_extension/copy_hook/copy_hook_handler.hpp"

namespace zx::shell_extension {
namespace {

namespace com = platform::com;
namespace w32 = platform::win32;

class CopyHookFactory final : public com::UnknownOf<com::IClassFactory, &com::IID_IClassFactory> {
 public:
  com::HRESULT CreateInstance(com::IUnknown* outer, com::REFIID riid, void** object) override {
    if (object == nullptr) return com::E_POINTER;
    *object = nullptr;
    if (outer != nullptr) return com::CLASS_E_NOAGGREGATION;
    auto* handler = new (std::nothrow) CopyHookHandler();
    if (handler == nullptr) return w32::E_OUTOFMEMORY;
    // The creation reference goes either way, so a hook whose query fails is freed at once.
    const com::HRESULT hr = handler->QueryInterface(riid, object);
    handler->Release();
    return hr;
  }

  com::HRESULT LockServer(w32::BOOL lock) override {
    if (lock) {
      LiveCopyHookObjects().fetch_add(1);
    } else {
      LiveCopyHookObjects().fetch_sub(1);
    }
    return w32::S_OK;
  }
};

}  // namespace

com::IClassFactory* NewCopyHookFactory() { return new (std::nothrow) CopyHookFactory(); }

}  // namespace zx::shell_extension
