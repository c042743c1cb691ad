#pragma once

// The Windows Runtime and COM base functions, bound by name from combase.dll and ole32.dll in
// the system folder on first use.

#include <cstdint>

#include "platform/winrt/winrt.hpp"

namespace zx::skyfold::winrt {

using platform::win32::DWORD;
using platform::win32::GUID;
using platform::win32::HRESULT;
using platform::win32::ULONG;
using platform::winrt::HSTRING;

inline constexpr std::int32_t RO_INIT_MULTITHREADED = 1;

HRESULT roInitialize(std::int32_t initType);
void coUninitialize();
HRESULT roActivateInstance(HSTRING classId, void** instance);
HRESULT roGetActivationFactory(HSTRING classId, const GUID* iid, void** factory);
HRESULT windowsCreateString(const char16_t* text, std::uint32_t length, HSTRING* string);
HRESULT windowsDeleteString(HSTRING string);
const char16_t* windowsGetStringRawBuffer(HSTRING string, std::uint32_t* length);
void coTaskMemFree(void* block);
HRESULT coRegisterClassObject(const GUID* clsid, void* unknown, DWORD context, DWORD flags, DWORD* cookie);
HRESULT coRevokeClassObject(DWORD cookie);

}  // namespace zx::skyfold::winrt
