#include "platform/shell/message_box.hpp"

#include "platform/shell/shell_record.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::shell {

int MessageBoxW(void*, win32::LPCWSTR text, win32::LPCWSTR caption, std::uint32_t type) {
  auto narrow = [](win32::LPCWSTR w) { return w == nullptr ? std::string() : win32::FromWideLossy(w); };
  (void)RecordShellCall({.call = "MessageBoxW", .flags = type, .item = narrow(text), .parameters = narrow(caption)});
  return IDOK;
}

}  // namespace zx::platform::shell
