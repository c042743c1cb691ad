#include "diagpack/src/user.hpp"

#include "platform/security/process_account.hpp"

namespace zx::diagpack {

bool checkRoot(const CurrentAccount&) {
  return platform::security::OpenRawDevice("\\\\.\\PHYSICALDRIVE0").has_value();
}

Result<User> lookupUsername(std::string_view name) {
  auto account = platform::security::LookupAccount(name);
  if (!account) return fail(account.error());
  return User{account->name, account->sid, account->primaryGroupSid, {}};
}

Result<User> getUsername(std::string_view name) {
  auto self = platform::security::CurrentProcessAccount();
  if (!self) return fail(self.error().wrap("Uname to get your current user."));
  CurrentAccount current{self->name, self->home};
  if (name != current.Username && !checkRoot(current)) {
    return fail("You need to be root when using the -u flag.");
  }
  std::string wanted(name.empty() ? std::string_view(current.Username) : name);
  if (wanted.empty()) return fail("Uh-ho, it looks like the program was not able to find a user!");
  auto user = lookupUsername(wanted);
  if (!user) return fail(user.error());
  user->CurrentUser = std::move(current);
  return user;
}

}  // namespace zx::diagpack
