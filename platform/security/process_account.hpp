#pragma once

// The account a process runs as, the account lookup by name and the administrator's raw-disk
// open, as a program started from outside this process sees them. The user is the token user of
// accounts.hpp (ZX_USER_NAME, ZX_USER_DOMAIN, ZX_USER_SID); further accounts of the machine come
// from ZX_ACCOUNTS, a comma-separated list of "name" or "DOMAIN\name". Whether the process holds
// administrator rights is ZX_ADMIN=1: this machine runs everything as root, so the uid must not
// decide it.

#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::security {

struct UserAccount {
  std::string name;  // "DOMAIN\name"
  std::string home;  // the profile folder, a Windows path ("C:\Users\name")
  std::string sid;
  std::string primaryGroupSid;
};

// The account of the process's token.
Result<UserAccount> CurrentProcessAccount();
// The account of a "name" or "DOMAIN\name" (letter case ignored); an unknown name fails with
// Windows' text for it.
Result<UserAccount> LookupAccount(std::string_view name);
// Whether the process runs with administrator rights (ZX_ADMIN=1, or as a test set it).
bool IsAdministrator();
// Opens a raw device ("\\.\PHYSICALDRIVE0") for reading, which only an administrator may; fails
// with "Access is denied." otherwise.
Status OpenRawDevice(std::string_view device);

namespace testing {
// Overrides ZX_ADMIN for this process; none goes back to the environment.
void SetAdministrator(std::optional<bool> admin);
}  // namespace testing

}  // namespace zx::platform::security
