#pragma once

// The custom-state provider and status-UI source factory class objects through which Explorer
// asks for each item's custom states. Both are registered once for all users of the process and
// revoked when the last user leaves.

#include <atomic>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "platform/com/com.hpp"
#include "platform/winrt/ids.hpp"
#include "platform/winrt/winrt.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::storageapi {

using platform::com::CLSID;
using platform::com::IID;
using platform::win32::HRESULT;
using platform::winrt::HSTRING;

inline constexpr CLSID CLSIDCustomStateProvider{
    0x52FCE8A5, 0x83C6, 0x47FD, {0x9B, 0x7C, 0x23, 0x57, 0x09, 0xC7, 0x90, 0xEF}};
inline constexpr CLSID CLSIDStatusUISourceFactory{
    0xB3DD3E6F, 0x8C8F, 0x4A47, {0x9A, 0xF1, 0xBA, 0x0E, 0xB8, 0x6C, 0x56, 0x91}};
inline constexpr IID IIDIClassFactory = platform::com::IID_IClassFactory;
inline constexpr IID IIDIStorageProviderItemPropertySource = platform::winrt::IID_IStorageProviderItemPropertySource;
inline constexpr IID IIDIStorageProviderStatusUISourceFactory =
    platform::winrt::IID_IStorageProviderStatusUISourceFactory;

inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFF);

using Entry = void (*)();

// Both class factories.
struct classFactory {
  Entry* RawVTable;
  std::atomic<std::int32_t>* dllRefPtr;
  usercontext::UserContextMap* usersContextMap;  // null for the status-UI class factory
  IID iid;
  std::atomic<std::int32_t> refs;
};

struct customStateProvider {
  Entry* RawVTable;
  usercontext::UserContextMap* usersContextMap;
  IID iid;
  std::atomic<std::int32_t> refs;
};

struct StatusUISourceFactory {
  Entry* RawVTable;
  IID iid;
  std::atomic<std::int32_t> refs;
};

// Each returns a new object with count 1, owned by the caller.
zx::Result<classFactory*> NewClassFactory(std::atomic<std::int32_t>* dllRefCount,
                                          usercontext::UserContextMap* usersContextMap);
zx::Result<classFactory*> NewStatusUIClassFactory(std::atomic<std::int32_t>* dllRefCount);
zx::Result<customStateProvider*> NewCustomStateProvider(usercontext::UserContextMap* usersContextMap);
zx::Result<StatusUISourceFactory*> NewStatusUISourceFactory();

// A null string is the empty text.
zx::Result<std::string> hstringToString(HSTRING hstring);

// Runs on the COM thread and blocks until done; the first call registers both class objects,
// later ones only count the user.
zx::Status RegisterCOMServer(usercontext::UserContextMap* usersContextMap, const zx::log::Entry& logEntry);
// Drops the user's count and revokes both class objects when no user is left; revocation
// failures are only logged.
zx::Status UnregisterCOMServer(const zx::log::Entry& logEntry);

// Slot 6 of the custom-state provider: the item's custom states as an IIterable of
// StorageProviderItemProperty.
HRESULT getItemProperties(void* object, HSTRING itemPath, void** out);

namespace testing {
// Users counted by the registration, and whether both class objects are registered.
std::int64_t RegisteredUserCount();
bool IsRegistered();
}  // namespace testing

}  // namespace zx::skyfold::storageapi
