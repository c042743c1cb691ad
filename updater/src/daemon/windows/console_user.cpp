#include "updater/src/daemon/windows/console_user.hpp"

#include <fmt/format.h>

#include "platform/win32/error.hpp"
#include "platform/wts/wts.hpp"

namespace zx::updater::daemon::windows {
namespace {

namespace wts = platform::wts;
namespace win32 = platform::win32;

// "<code>: <the system's message for it>", taken right after the failed call.
std::string last_error_text() {
  const win32::DWORD code = win32::GetLastError();
  std::string message = win32::FormatMessageW(code).value_or("Unknown error");
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  return fmt::format("{}: {}", code, message);
}

}  // namespace

std::optional<std::string> impersonate_console_user() {
  const win32::DWORD session = wts::WTSGetActiveConsoleSessionId();
  if (session == wts::kNoConsoleSession) return "failed to retrieve current active console session id";
  win32::HANDLE token = nullptr;
  if (!wts::WTSQueryUserToken(session, &token)) {
    return fmt::format("failed to retrieve user token for session: {}, error: {}", session, last_error_text());
  }
  // The thread keeps the identity once impersonating; the token itself is no longer needed.
  const bool impersonating = wts::ImpersonateLoggedOnUser(token);
  std::string error = impersonating ? "" : last_error_text();
  wts::CloseHandle(token);
  if (!impersonating) return fmt::format("failed to impersonate user token handle, error: {}", error);
  return std::nullopt;
}

}  // namespace zx::updater::daemon::windows
