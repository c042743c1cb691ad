#include "platform/shell/debug_output.hpp"

#include "platform/shell/shell_record.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::shell {

void OutputDebugStringW(win32::LPCWSTR text) {
  if (text == nullptr) return;
  (void)RecordShellCall({.call = "OutputDebugStringW", .item = win32::FromWideLossy(text)});
}

void OutputDebugStringA(win32::LPCSTR text) {
  if (text == nullptr) return;
  (void)RecordShellCall({.call = "OutputDebugStringA", .item = text});
}

namespace testing {
std::vector<std::string> DebugLines() {
  std::vector<std::string> lines;
  for (const auto& call : RecordedShellCalls()) {
    if (call.call == "OutputDebugStringW" || call.call == "OutputDebugStringA") lines.push_back(call.item);
  }
  return lines;
}
}  // namespace testing

}  // namespace zx::platform::shell
