#include "platform/registry/identity.hpp"

#include "platform/security/accounts.hpp"
#include "platform/security/process_account.hpp"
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

bool CallerIsAdministrator() { return security::IsAdministrator(); }

}  // namespace zx::platform::registry
