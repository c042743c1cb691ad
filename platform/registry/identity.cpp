#include "platform/registry/identity.hpp"

#include <cstdlib>

#include "platform/security/accounts.hpp"
#include "platform/wts/wts.hpp"

namespace zx::platform::registry {

std::string HiveOfUser(std::string_view user) {
  auto account = security::AccountByName(user);
  return account ? account->sid : std::string(user);
}

std::string CurrentHive() {
  if (auto thread = wts::CurrentThreadIdentity()) return HiveOfUser(thread->user);
  return security::CurrentUserSid();
}

bool CallerIsAdministrator() {
  const char* admin = ::getenv("ZX_ADMIN");
  return admin != nullptr && std::string_view(admin) == "1";
}

}  // namespace zx::platform::registry
