#pragma once

// Named mutexes of the whole machine. An object is a lock file in the "kernelobj" folder of the
// Windows state folder, held with a shared flock by every open handle: it exists while a handle
// of any process is open and is gone with its last holder, also when that holder is killed. Each
// object keeps the account that created it and the accounts its DACL grants access to.

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::kernelobj {

// The DACL an object is created with: the SIDs granted full access. Without one an object gets
// the creator's default DACL (the creator, SYSTEM and the Administrators).
struct MutexSecurity {
  std::vector<std::string> allowedSids;
};

inline constexpr const char* kSystemSid = "S-1-5-18";
inline constexpr const char* kAdministratorsSid = "S-1-5-32-544";

// Creates or opens the named mutex ("Global\..." or "Local\...", a bare name is Local). A new
// object: a handle, last error 0. An existing one: a handle with last error ERROR_ALREADY_EXISTS,
// or null with ERROR_ACCESS_DENIED when its DACL does not grant the current user. Null with
// ERROR_INVALID_PARAMETER for a null or empty name, ERROR_PATH_NOT_FOUND for an unknown
// namespace or a name with further backslashes. Initial ownership is not modelled: the guard is
// the object's existence, and the flag must be FALSE.
win32::HANDLE CreateMutexW(const MutexSecurity* security, win32::BOOL bInitialOwner, win32::LPCWSTR lpName);

// The SID of the account that created the object behind the handle (as GetSecurityInfo reads the
// owner of a kernel object).
Result<std::string> MutexOwnerSid(win32::HANDLE mutex);

}  // namespace zx::platform::kernelobj
