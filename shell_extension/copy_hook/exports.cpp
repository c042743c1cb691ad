// The library's entry points, the only symbols it shows: Explorer finds the copy hook's class
// object through them and asks whether the library may be unloaded; registering the library
// and unregistering it both take the hook's entries out.

#include <type_traits>

#include "platform/com/inproc_server.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/library.hpp"
#include "shell_extension/client/debug_line.hpp"
#include "shell_extension/copy_hook/copy_hook_factory.hpp"
#include "shell_extension/copy_hook/copy_hook_handler.hpp"
#include "shell_extension/copy_hook/registration.hpp"

namespace {

namespace com = zx::platform::com;
namespace w32 = zx::platform::win32;
namespace se = zx::shell_extension;

}  // namespace

extern "C" {

w32::BOOL DllMain(w32::HMODULE module, w32::DWORD reason, w32::LPVOID) {
  if (reason == w32::DLL_PROCESS_ATTACH) w32::DisableThreadLibraryCalls(module);
  return w32::TRUE;
}

com::HRESULT DllGetClassObject(com::REFCLSID rclsid, com::REFIID riid, w32::LPVOID* object) {
  se::DebugLine(u"[Zembrix] DllGetClassObject called");
  if (object == nullptr) return w32::E_INVALIDARG;
  *object = nullptr;
  if (rclsid == nullptr || !com::SameId(*rclsid, se::CLSID_CopyHookHandler)) {
    se::DebugLine(u"[Zembrix] DllGetClassObject: CLSID not found");
    return com::CLASS_E_CLASSNOTAVAILABLE;
  }
  se::DebugLine(u"[Zembrix] Creating CopyHookFactory");
  com::IClassFactory* factory = se::NewCopyHookFactory();
  if (factory == nullptr) return w32::E_OUTOFMEMORY;
  const com::HRESULT hr = factory->QueryInterface(riid, object);
  factory->Release();
  return hr;
}

com::HRESULT DllCanUnloadNow() { return se::LiveCopyHookObjects().load() == 0 ? w32::S_OK : w32::S_FALSE; }

com::HRESULT DllRegisterServer() { return se::RemoveCopyHookRegistration(); }

com::HRESULT DllUnregisterServer() { return se::RemoveCopyHookRegistration(); }

}  // extern "C"

static_assert(std::is_same_v<decltype(&DllMain), com::inproc::DllMainProcedure>);
static_assert(std::is_same_v<decltype(&DllGetClassObject), com::inproc::DllGetClassObjectProcedure>);
static_assert(std::is_same_v<decltype(&DllCanUnloadNow), com::inproc::DllCanUnloadNowProcedure>);
static_assert(std::is_same_v<decltype(&DllRegisterServer), com::inproc::DllRegisterServerProcedure>);
static_assert(std::is_same_v<decltype(&DllUnregisterServer), com::inproc::DllUnregisterServerProcedure>);
