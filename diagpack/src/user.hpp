#pragma once

// Who the archive is made for, and whether the process may name another user than its own.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::diagpack {

struct CurrentAccount {
  std::string Username;  // "DOMAIN\name"
  std::string HomeDir;   // a Windows path
};

struct User {
  std::string Username;
  std::string Uid;
  std::string Gid;
  CurrentAccount CurrentUser;
};

// The user named by -u (empty: the process's own account), checked against the rights of the
// process.
Result<User> getUsername(std::string_view name);
// Whether the process holds administrator rights: it may read the first physical disk.
bool checkRoot(const CurrentAccount& account);
// The user record of an account name.
Result<User> lookupUsername(std::string_view name);

}  // namespace zx::diagpack
