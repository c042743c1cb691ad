#include "platform/security/accounts.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/fs/paths.hpp"

namespace zx::platform::security {
namespace {

constexpr const char* kDefaultUserSid = "S-1-5-21-3623811015-3361044348-30300820-1001";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

std::string LinuxUserName() {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(4096);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name) {
    return found->pw_name;
  }
  return "user";
}

std::string HostDomain() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "WORKSTATION";
  std::string out(host);
  out = out.substr(0, out.find('.'));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// The user's domain part: the user's SID without its last sub-authority.
std::string DomainSidOf(const std::string& user_sid) { return user_sid.substr(0, user_sid.rfind('-')); }

}  // namespace

std::string PrimaryGroupSidOf(const std::string& user_sid) { return DomainSidOf(user_sid) + "-513"; }

namespace {

// The machine's further users, named in ZX_ACCOUNTS ("name" or "DOMAIN\name", comma-separated),
// numbered after the token user.
void AddListedAccounts(const Account& user, std::vector<Account>& out) {
  std::string list = Env("ZX_ACCOUNTS");
  unsigned rid = 1002;
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = std::min(list.find(',', start), list.size());
    std::string entry = list.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    auto slash = entry.find('\\');
    std::string domain = slash == std::string::npos ? user.domain : entry.substr(0, slash);
    std::string name = slash == std::string::npos ? entry : entry.substr(slash + 1);
    out.push_back({DomainSidOf(user.sid) + "-" + std::to_string(rid++), domain, name, SidTypeUser});
  }
}

std::vector<Account> MachineAccounts() {
  Account user = CurrentUser();
  std::vector<Account> accounts{
      user,
      {PrimaryGroupSidOf(user.sid), user.domain, "None", SidTypeGroup},
      {"S-1-1-0", "", "Everyone", SidTypeWellKnownGroup},
      {"S-1-5-11", "NT AUTHORITY", "Authenticated Users", SidTypeWellKnownGroup},
      {"S-1-5-18", "NT AUTHORITY", "SYSTEM", SidTypeWellKnownGroup},
      {"S-1-5-32-544", "BUILTIN", "Administrators", SidTypeAlias},
      {"S-1-5-32-545", "BUILTIN", "Users", SidTypeAlias},
  };
  AddListedAccounts(user, accounts);
  return accounts;
}

}  // namespace

std::string CurrentUserSid() {
  std::string sid = Env("ZX_USER_SID");
  return sid.empty() ? kDefaultUserSid : sid;
}

Account CurrentUser() {
  std::string name = Env("ZX_USER_NAME");
  std::string domain = Env("ZX_USER_DOMAIN");
  return {CurrentUserSid(), domain.empty() ? HostDomain() : domain, name.empty() ? LinuxUserName() : name,
          SidTypeUser};
}

std::vector<std::string> CurrentTokenSids() {
  std::string user = CurrentUserSid();
  return {user, PrimaryGroupSidOf(user), "S-1-1-0", "S-1-5-11", "S-1-5-32-545"};
}

std::optional<Account> AccountBySid(std::string_view sid) {
  for (auto& a : MachineAccounts()) {
    if (fs::EqualFold(a.sid, sid)) return a;
  }
  return std::nullopt;
}

std::optional<Account> AccountByName(std::string_view name) {
  auto slash = name.find('\\');
  std::string_view domain = slash == std::string_view::npos ? std::string_view{} : name.substr(0, slash);
  std::string_view account = slash == std::string_view::npos ? name : name.substr(slash + 1);
  for (auto& a : MachineAccounts()) {
    if (fs::EqualFold(a.name, account) && (slash == std::string_view::npos || fs::EqualFold(a.domain, domain))) {
      return a;
    }
  }
  return std::nullopt;
}

}  // namespace zx::platform::security
