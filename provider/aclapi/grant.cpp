// Full control over a sync root's tree before the provider removes it.

#include <fmt/format.h>

#include "platform/fs/paths.hpp"
#include "platform/fs/process.hpp"
#include "platform/security/security.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/win32/wide.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/aclapi/security_info.hpp"

namespace zx::skyfold::aclapi {
namespace {

// Started by its place in the system folder, never looked up on the search path.
constexpr std::string_view kIcacls = "C:\\Windows\\System32\\icacls.exe";

zx::Result<std::string> CurrentUserSidText() {
  auto sid = GetCurrentUserSid();
  if (!sid) return zx::fail(sid.error());
  sec::LPWSTR text = nullptr;
  if (!sec::ConvertSidToStringSidW(AsSid(*sid), &text)) return zx::fail("failed to convert the user's SID to text");
  auto out = platform::win32::FromWide(text);
  platform::win32::LocalFree(text);
  if (!out) return zx::fail("failed to convert the user's SID to text");
  return *out;
}

}  // namespace

zx::Status GrantFullControl(std::string_view folderPath, const zx::log::Entry& logContext) {
  // The grantee is the token's user by SID: a name taken from the environment could be anyone's,
  // "Everyone" included.
  auto sid = CurrentUserSidText();
  if (!sid) return zx::fail(sid.error().wrap("failed to get current user SID"));
  logContext.WithField("user_sid", *sid).Info("Granting full control to user");

  auto icacls = platform::fs::Resolve(kIcacls);
  if (!icacls) return zx::fail(fmt::format("icacls command failed: {}", icacls.error().message()));
  auto ran = platform::fs::RunProgram(
      {*icacls, std::string(folderPath), "/grant", fmt::format("*{}:(OI)(CI)F", *sid), "/T", "/C"});
  if (!ran) return zx::fail(fmt::format("icacls command failed: {}", ran.error().message()));
  if (ran->exit_code != 0) return zx::fail(fmt::format("icacls command failed: {}", ran->output));
  return {};
}

}  // namespace zx::skyfold::aclapi
