#include "platform/shell/shellapi.hpp"

#include <mutex>
#include <string>

#include "platform/fs/fs.hpp"
#include "platform/fs/process.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::shell {
namespace {

std::mutex g_opener_mu;
std::string& Opener() {
  static std::string opener;
  return opener;
}

std::string Text(LPCWSTR wide) { return wide == nullptr ? std::string() : win32::FromWide(wide).value_or(std::string()); }

bool IsUrl(std::string_view item) {
  auto colon = item.find("://");
  return colon != std::string_view::npos && colon > 1;
}

HINSTANCE Answer(std::intptr_t value) { return reinterpret_cast<HINSTANCE>(value); }

}  // namespace

void SHChangeNotify(LONG wEventId, UINT uFlags, LPCVOID dwItem1, LPCVOID) {
  ShellCall call{"SHChangeNotify", wEventId, uFlags};
  if ((uFlags & 0xff) == SHCNF_PATHW) call.item = Text(static_cast<LPCWSTR>(dwItem1));
  (void)RecordShellCall(call);
}

HINSTANCE ShellExecuteW(HWND, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters, LPCWSTR, INT nShowCmd) {
  ShellCall call{"ShellExecuteW"};
  call.verb = Text(lpOperation);
  call.item = Text(lpFile);
  call.parameters = Text(lpParameters);
  call.show = nShowCmd;
  (void)RecordShellCall(call);
  if (!IsUrl(call.item) && !fs::Stat(call.item)) {
    win32::SetLastError(win32::ERROR_FILE_NOT_FOUND);
    return Answer(SE_ERR_FNF);
  }
  std::string opener;
  {
    std::lock_guard lock(g_opener_mu);
    opener = Opener();
  }
  if (!opener.empty()) {
    // The item is one argument of its own, whatever it holds; no command interpreter is involved.
    auto native = IsUrl(call.item) ? zx::Result<std::string>(call.item) : fs::Resolve(call.item);
    if (!native || !fs::StartProgram({opener, *native})) {
      win32::SetLastError(win32::ERROR_FILE_NOT_FOUND);
      return Answer(SE_ERR_NOASSOC);
    }
  }
  return Answer(42);
}

namespace testing {
void SetShellOpener(std::string program) {
  std::lock_guard lock(g_opener_mu);
  Opener() = std::move(program);
}
}  // namespace testing

}  // namespace zx::platform::shell
