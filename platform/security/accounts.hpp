#pragma once

// The accounts of this machine as the security functions see them: the signed-in user (the
// process token's user) and the groups and aliases it belongs to. The test world sets the user
// in the environment: ZX_USER_SID (as the cloud-files stand-in's recycle bin uses it),
// ZX_USER_NAME (else the Linux user's name) and ZX_USER_DOMAIN (else the host name in capitals).
// The machine's further users are listed in ZX_ACCOUNTS (process_account.hpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/security/types.hpp"

namespace zx::platform::security {

struct Account {
  std::string sid;  // "S-1-..."
  std::string domain;
  std::string name;
  SID_NAME_USE use = SidTypeUnknown;
};

// The SID text of the user whose rights are checked: the one place that says who "the current
// user" is.
std::string CurrentUserSid();
// The group an account of that SID belongs to first: its domain's users ("...-513").
std::string PrimaryGroupSidOf(const std::string& user_sid);
Account CurrentUser();
// The SIDs an access check matches for the current user: its own, its primary group, Everyone,
// Authenticated Users and Users.
std::vector<std::string> CurrentTokenSids();

std::optional<Account> AccountBySid(std::string_view sid);
// "name" or "DOMAIN\name", without regard to letter case.
std::optional<Account> AccountByName(std::string_view name);

}  // namespace zx::platform::security
