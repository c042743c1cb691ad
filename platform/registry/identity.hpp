#pragma once

// Whose registry a caller sees and whether it may change the machine's part of it.

#include <string>
#include <string_view>

namespace zx::platform::registry {

// The name of a user's hive below HKEY_USERS: the account's SID, or the name itself for a user
// this machine does not know.
std::string HiveOfUser(std::string_view user);
// The hive of the calling thread's user: the impersonated user, else the process's account.
std::string CurrentHive();
// Administrators may change HKEY_LOCAL_MACHINE.
bool CallerIsAdministrator();

}  // namespace zx::platform::registry
