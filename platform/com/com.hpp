#pragma once

// COM's base functions as ole32.dll exports them, over this process: the apartments of its
// threads, task memory, and the class objects that a local server registers. Interface
// addresses are what Windows hands out: the first word is the address of a table of entries, and
// every entry takes the interface address first. Identifier references (REFIID, REFCLSID) travel
// as addresses, as on x64.

#include <cstdint>
#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::com {

using win32::DWORD;
using win32::GUID;
using win32::HRESULT;
using win32::LPVOID;
using win32::SIZE_T;
using win32::ULONG;

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID*;
using REFCLSID = const CLSID*;
using LPDWORD = DWORD*;

inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001);
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003);
inline constexpr HRESULT E_BOUNDS = static_cast<HRESULT>(0x8000000B);
inline constexpr HRESULT E_ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000E);
inline constexpr HRESULT E_ILLEGAL_DELEGATE_ASSIGNMENT = static_cast<HRESULT>(0x80000018);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FB);
inline constexpr HRESULT CO_E_OBJNOTREG = static_cast<HRESULT>(0x800401FC);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108);
inline constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = static_cast<HRESULT>(0x8001010A);

inline constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IInspectable{0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};

constexpr bool SameId(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}

// The three entries every interface begins with.
struct IUnknownVtbl {
  HRESULT (*QueryInterface)(void* self, REFIID riid, void** object);
  ULONG (*AddRef)(void* self);
  ULONG (*Release)(void* self);
};

inline IUnknownVtbl* UnknownTable(void* object) { return *static_cast<IUnknownVtbl**>(object); }

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD COINIT_DISABLE_OLE1DDE = 0x4;
inline constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
inline constexpr DWORD REGCLS_MULTIPLEUSE = 1;

// S_OK on a thread's first initialisation, S_FALSE when it is already in that apartment (each
// success counts and wants its CoUninitialize), RPC_E_CHANGED_MODE for the other kind. A
// single-threaded apartment gets a message window: calls from other processes to the objects
// it registers are posted there, and run when its message loop dispatches them.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
void CoUninitialize();

LPVOID CoTaskMemAlloc(SIZE_T cb);
void CoTaskMemFree(LPVOID pv);

// The braced text form of the id into `text` of `capacity` characters: the characters written
// with the terminating zero (39), or 0 when they do not fit.
int StringFromGUID2(const GUID& id, win32::WCHAR* text, int capacity);
// "0x" and the result's eight upper-case hex digits, as results are written in logs and on the wire.
std::string HResultText(HRESULT hr);

// Keeps a reference to the class object until it is revoked; the cookie names the registration.
HRESULT CoRegisterClassObject(REFCLSID rclsid, void* unknown, DWORD clsContext, DWORD flags, LPDWORD cookie);
HRESULT CoRevokeClassObject(DWORD cookie);

// For the runtime's base functions: S_OK when the calling thread may use COM objects (it is in
// an apartment itself, or some thread holds the multithreaded apartment), else CO_E_NOTINITIALIZED.
HRESULT ApartmentAvailable();

namespace testing {
// Task-memory blocks that are allocated and not yet freed.
long LiveTaskMemBlocks();
// Threads of this process that are in the multithreaded apartment.
int MultithreadedApartmentThreads();
// The class object registered for a class id with a reference added (as COM hands it to a
// client), or null when none is registered.
void* RegisteredClassObject(const CLSID& clsid);
// The next CoInitializeEx (and so RoInitialize) answers `hr` and changes nothing.
void AnswerNextInitialization(HRESULT hr);
// The next CoRegisterClassObject fails with `hr`.
void FailNextClassRegistration(HRESULT hr);
}  // namespace testing

}  // namespace zx::platform::com
