#pragma once

// The Windows Runtime's base functions as combase.dll exports them, over this process: runtime
// strings, initialisation and the activation of the runtime classes that this machine serves
// (the storage, stream and storage-provider classes). Objects live on the process heap with
// their own tables of entries, in Windows' slot order.

#include <cstdint>

#include "platform/com/com.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::winrt {

using com::IID;
using com::REFIID;
using win32::ULONG;
using win32::HRESULT;
using win32::PCWSTR;
using win32::WCHAR;

struct HSTRING__;
using HSTRING = HSTRING__*;
using PCNZWCH = const WCHAR*;
using UINT32 = std::uint32_t;
using INT32 = std::int32_t;
using boolean = std::uint8_t;

enum RO_INIT_TYPE : std::int32_t { RO_INIT_SINGLETHREADED = 0, RO_INIT_MULTITHREADED = 1 };

// Windows.Foundation.AsyncStatus.
enum AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

HRESULT RoInitialize(RO_INIT_TYPE initType);
void RoUninitialize();

// Activation needs an apartment on the calling thread or a multithreaded apartment in the
// process (CO_E_NOTINITIALIZED otherwise); an unknown class is REGDB_E_CLASSNOTREG.
HRESULT RoActivateInstance(HSTRING activatableClassId, void** instance);
HRESULT RoGetActivationFactory(HSTRING activatableClassId, REFIID iid, void** factory);

// Counted UTF-16 strings; the text may hold NULs and is kept with one after its end. The empty
// string is the null HSTRING.
HRESULT WindowsCreateString(PCNZWCH sourceString, UINT32 length, HSTRING* string);
HRESULT WindowsDeleteString(HSTRING string);
PCWSTR WindowsGetStringRawBuffer(HSTRING string, UINT32* length);

}  // namespace zx::platform::winrt
