#include "platform/wts/wts.hpp"

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

#include "platform/fs/errors.hpp"
#include "platform/fs/state_dir.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::wts {
namespace {

std::atomic<int> granted_privilege{-1};  // -1: as the environment says
thread_local std::optional<ThreadIdentity> impersonated;

struct Token {
  ThreadIdentity identity;
};

Result<std::string> console_state_path() {
  const char* named = ::getenv("ZX_CONSOLE_STATE");
  if (named != nullptr && *named != '\0') return std::string(named);
  auto dir = fs::WindowsStateDir();
  if (!dir) return fail(dir.error());
  return *dir + "/console_state";
}

}  // namespace

testing::Console ReadConsoleState() {
  testing::Console logon_screen{DWORD{1}, ""};
  auto path = console_state_path();
  if (!path) return logon_screen;
  std::ifstream in(*path);
  if (!in) return logon_screen;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return logon_screen;
  testing::Console console;
  if (auto s = json.find("session"); s != json.end() && s->is_number_unsigned()) console.session = s->get<DWORD>();
  if (auto u = json.find("user"); u != json.end() && u->is_string()) console.user = u->get<std::string>();
  return console;
}

namespace {

bool holds_system_privilege() {
  int granted = granted_privilege.load();
  if (granted >= 0) return granted == 1;
  const char* account = ::getenv("ZX_SERVICE_ACCOUNT");
  return account != nullptr && std::string_view(account) == "LocalSystem";
}

BOOL failed(DWORD code) {
  win32::SetLastError(code);
  return win32::FALSE;
}

}  // namespace

DWORD WTSGetActiveConsoleSessionId() { return ReadConsoleState().session.value_or(kNoConsoleSession); }

BOOL WTSQueryUserToken(DWORD session_id, HANDLE* token) {
  if (token == nullptr) return failed(fs::kErrorInvalidParameter);
  if (!holds_system_privilege()) return failed(fs::kErrorPrivilegeNotHeld);
  testing::Console console = ReadConsoleState();
  if (console.session != session_id) return failed(fs::kErrorInvalidParameter);
  if (console.user.empty()) return failed(fs::kErrorNoToken);
  *token = new Token{ThreadIdentity{session_id, console.user}};
  return win32::TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (token == nullptr) return failed(fs::kErrorInvalidHandle);
  impersonated = static_cast<Token*>(token)->identity;
  return win32::TRUE;
}

BOOL RevertToSelf() {
  impersonated.reset();
  return win32::TRUE;
}

BOOL CloseHandle(HANDLE token) {
  if (token == nullptr) return failed(fs::kErrorInvalidHandle);
  delete static_cast<Token*>(token);
  return win32::TRUE;
}

std::optional<ThreadIdentity> CurrentThreadIdentity() { return impersonated; }

namespace testing {

Status SetConsole(const Console& console) {
  auto path = console_state_path();
  if (!path) return fail(path.error());
  nlohmann::json json;
  json["session"] = console.session ? nlohmann::json(*console.session) : nlohmann::json(nullptr);
  json["user"] = console.user;
  std::ofstream out(*path, std::ios::trunc);
  out << json.dump();
  if (!out.flush()) return fail("write console state " + *path);
  return {};
}

void SetSystemPrivilege(bool held) { granted_privilege.store(held ? 1 : 0); }

}  // namespace testing
}  // namespace zx::platform::wts
