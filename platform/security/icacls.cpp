#include "platform/security/icacls.hpp"

#include <map>
#include <optional>

#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "platform/security/accounts.hpp"
#include "platform/security/security.hpp"
#include "platform/security/sid.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::security {
namespace {

struct Grant {
  SidBytes sid;
  ACCESS_MASK rights = 0;
  BYTE inheritance = 0;
};

std::optional<Grant> ParseGrant(const std::string& spec) {
  auto colon = spec.rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string trustee = spec.substr(0, colon);
  std::string perms = spec.substr(colon + 1);
  Grant g;
  if (trustee[0] == '*') {
    auto sid = SidFromText(trustee.substr(1));
    if (!sid) return std::nullopt;
    g.sid = *sid;
  } else {
    auto account = AccountByName(trustee);
    if (!account) return std::nullopt;
    g.sid = *SidFromText(account->sid);
  }
  static const std::map<std::string, BYTE> kMarks = {
      {"(OI)", OBJECT_INHERIT_ACE}, {"(CI)", CONTAINER_INHERIT_ACE}, {"(IO)", INHERIT_ONLY_ACE},
      {"(NP)", NO_PROPAGATE_INHERIT_ACE}};
  while (perms.size() >= 4 && perms[0] == '(') {
    auto mark = kMarks.find(perms.substr(0, 4));
    if (mark == kMarks.end()) break;
    g.inheritance |= mark->second;
    perms.erase(0, 4);
  }
  static const std::map<std::string, ACCESS_MASK> kRights = {
      {"F", FILE_ALL_ACCESS}, {"M", 0x001301BF}, {"RX", 0x001200A9}, {"R", FILE_GENERIC_READ}, {"W", 0x00100116}};
  auto rights = kRights.find(perms);
  if (rights == kRights.end()) return std::nullopt;
  g.rights = rights->second;
  return g;
}

// Adds the allow entry to one item; a Windows error code.
DWORD GrantOn(const std::string& path, bool is_dir, const Grant& g) {
  auto wide = win32::ToWide(path);
  if (!wide) return win32::ERROR_INVALID_PARAMETER;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &sd);
  if (rc != win32::ERROR_SUCCESS) return rc;
  EXPLICIT_ACCESS_W e{};
  e.grfAccessPermissions = g.rights;
  e.grfAccessMode = GRANT_ACCESS;
  // Files have nothing below them to hand the entry on to.
  e.grfInheritance = is_dir ? g.inheritance : 0;
  e.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  e.Trustee.ptstrName = reinterpret_cast<LPWSTR>(const_cast<char*>(g.sid.data()));
  PACL updated = nullptr;
  rc = SetEntriesInAclW(1, &e, dacl, &updated);
  if (rc == win32::ERROR_SUCCESS) {
    rc = SetNamedSecurityInfoW(wide->data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, updated,
                               nullptr);
  }
  win32::LocalFree(updated);
  win32::LocalFree(sd);
  return rc;
}

struct Run {
  const Grant& grant;
  bool tree = false;
  bool keep_going = false;
  std::string* output;
  int done = 0;
  int failed = 0;

  // False when the run must stop.
  bool Visit(const std::string& path) {
    auto info = fs::Stat(path);
    DWORD rc = info ? GrantOn(path, info->is_dir, grant) : win32::ERROR_FILE_NOT_FOUND;
    if (rc != win32::ERROR_SUCCESS) {
      ++failed;
      *output += fmt::format("{}: {}\n", path, fs::SystemMessage(rc));
      return keep_going;
    }
    ++done;
    *output += fmt::format("processed file: {}\n", path);
    if (!tree || !info->is_dir) return true;
    auto entries = fs::ReadDir(path);
    if (!entries) {
      ++failed;
      *output += fmt::format("{}: {}\n", path, entries.error().message());
      return keep_going;
    }
    for (const auto& entry : *entries) {
      if (entry.is_symlink) continue;
      if (!Visit(fs::Join(path, entry.name))) return false;
    }
    return true;
  }
};

}  // namespace

int RunIcacls(const std::vector<std::string>& args, std::string* output) {
  if (args.size() < 3 || args[1] != "/grant") {
    *output += "Invalid parameter \"" + (args.size() > 1 ? args[1] : std::string()) + "\"\n";
    return 87;
  }
  auto grant = ParseGrant(args[2]);
  if (!grant) {
    *output += "Invalid parameter \"" + args[2] + "\"\n";
    return 1332;
  }
  Run run{*grant, false, false, output};
  for (std::size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "/T" || args[i] == "/t") {
      run.tree = true;
    } else if (args[i] == "/C" || args[i] == "/c") {
      run.keep_going = true;
    } else {
      *output += "Invalid parameter \"" + args[i] + "\"\n";
      return 87;
    }
  }
  run.Visit(args[0]);
  *output += fmt::format("Successfully processed {} files; Failed processing {} files\n", run.done, run.failed);
  return run.failed == 0 ? 0 : 5;
}

}  // namespace zx::platform::security
