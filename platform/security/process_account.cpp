#include "platform/security/process_account.hpp"

#include <atomic>
#include <cstdlib>

#include "platform/fs/errors.hpp"
#include "platform/security/accounts.hpp"

namespace zx::platform::security {
namespace {

// -1: as ZX_ADMIN says; 0 or 1: set by a test.
std::atomic<int> g_admin_override{-1};

std::string SystemDrive() {
  const char* v = std::getenv("SystemDrive");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("C:");
}

UserAccount FromAccount(const Account& a) {
  return {a.domain.empty() ? a.name : a.domain + "\\" + a.name, SystemDrive() + "\\Users\\" + a.name, a.sid,
          PrimaryGroupSidOf(a.sid)};
}

}  // namespace

bool IsAdministrator() {
  int forced = g_admin_override.load();
  if (forced >= 0) return forced == 1;
  const char* v = std::getenv("ZX_ADMIN");
  return v != nullptr && std::string_view(v) == "1";
}

Result<UserAccount> CurrentProcessAccount() { return FromAccount(CurrentUser()); }

Result<UserAccount> LookupAccount(std::string_view name) {
  auto found = AccountByName(name);
  if (!found || found->use != SidTypeUser) return fail(fs::SystemError(fs::kErrorNoneMapped));
  return FromAccount(*found);
}

Status OpenRawDevice(std::string_view device) {
  if (!IsAdministrator()) return fail(fs::MakePathError("open", device, fs::SystemError(fs::kErrorAccessDenied)));
  return {};
}

namespace testing {
void SetAdministrator(std::optional<bool> admin) { g_admin_override = admin ? (*admin ? 1 : 0) : -1; }
}  // namespace testing

}  // namespace zx::platform::security
