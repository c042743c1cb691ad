#include "provider/winrt/base.hpp"

#include "provider/kernel32/system_dll.hpp"

namespace zx::skyfold::winrt {
namespace {

namespace k32 = skyfold::kernel32;
namespace rt = platform::winrt;
namespace com = platform::com;

k32::LazySystemDLL& combase() {
  static k32::LazySystemDLL library(u"combase.dll");
  return library;
}

k32::LazySystemDLL& ole32() {
  static k32::LazySystemDLL library(u"ole32.dll");
  return library;
}

k32::ProcSlot procRoInitialize{0}, procRoActivateInstance{0}, procRoGetActivationFactory{0};
k32::ProcSlot procWindowsCreateString{0}, procWindowsDeleteString{0}, procWindowsGetStringRawBuffer{0};
k32::ProcSlot procCoUninitialize{0}, procCoTaskMemFree{0}, procCoRegisterClassObject{0}, procCoRevokeClassObject{0};

}  // namespace

HRESULT roInitialize(std::int32_t initType) {
  return k32::Proc<decltype(rt::RoInitialize)>(procRoInitialize, combase(), "RoInitialize")(
      static_cast<rt::RO_INIT_TYPE>(initType));
}

void coUninitialize() { k32::Proc<decltype(com::CoUninitialize)>(procCoUninitialize, ole32(), "CoUninitialize")(); }

HRESULT roActivateInstance(HSTRING classId, void** instance) {
  return k32::Proc<decltype(rt::RoActivateInstance)>(procRoActivateInstance, combase(), "RoActivateInstance")(classId,
                                                                                                         instance);
}

HRESULT roGetActivationFactory(HSTRING classId, const GUID* iid, void** factory) {
  return k32::Proc<decltype(rt::RoGetActivationFactory)>(procRoGetActivationFactory, combase(),
                                                         "RoGetActivationFactory")(classId, iid, factory);
}

HRESULT windowsCreateString(const char16_t* text, std::uint32_t length, HSTRING* string) {
  return k32::Proc<decltype(rt::WindowsCreateString)>(procWindowsCreateString, combase(), "WindowsCreateString")(
      text, length, string);
}

HRESULT windowsDeleteString(HSTRING string) {
  return k32::Proc<decltype(rt::WindowsDeleteString)>(procWindowsDeleteString, combase(), "WindowsDeleteString")(
      string);
}

const char16_t* windowsGetStringRawBuffer(HSTRING string, std::uint32_t* length) {
  return k32::Proc<decltype(rt::WindowsGetStringRawBuffer)>(procWindowsGetStringRawBuffer, combase(),
                                                            "WindowsGetStringRawBuffer")(string, length);
}

void coTaskMemFree(void* block) {
  k32::Proc<decltype(com::CoTaskMemFree)>(procCoTaskMemFree, ole32(), "CoTaskMemFree")(block);
}

HRESULT coRegisterClassObject(const GUID* clsid, void* unknown, DWORD context, DWORD flags, DWORD* cookie) {
  return k32::Proc<decltype(com::CoRegisterClassObject)>(procCoRegisterClassObject, ole32(), "CoRegisterClassObject")(
      clsid, unknown, context, flags, cookie);
}

HRESULT coRevokeClassObject(DWORD cookie) {
  return k32::Proc<decltype(com::CoRevokeClassObject)>(procCoRevokeClassObject, ole32(), "CoRevokeClassObject")(
      cookie);
}

}  // namespace zx::skyfold::winrt
