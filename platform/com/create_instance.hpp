#pragma once

// CoCreateInstance for the classes that system libraries implement in the caller's process
// (the Shell's windows collection and the like): each library registers its classes here, as
// Windows finds them under InprocServer32.

#include "platform/com/com.hpp"

namespace zx::platform::com {

inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
inline constexpr DWORD CLSCTX_REMOTE_SERVER = 0x10;
inline constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

// Makes a new object of the class and answers its interface `riid` (one reference) through
// `object`; S_OK or the creator's error.
using InprocCreator = HRESULT (*)(REFIID riid, void** object);
void RegisterInprocClass(const CLSID& clsid, InprocCreator creator);

// CO_E_NOTINITIALIZED outside an apartment, CLASS_E_NOAGGREGATION with an outer object,
// REGDB_E_CLASSNOTREG for a class that no library registered for the in-process contexts asked.
HRESULT CoCreateInstance(REFCLSID rclsid, void* outer, DWORD clsContext, REFIID riid, void** object);

namespace testing {
// While set to a failure, CoCreateInstance of the class answers it; S_OK clears it.
void FailCreateInstance(const CLSID& clsid, HRESULT hr);
}  // namespace testing

}  // namespace zx::platform::com
