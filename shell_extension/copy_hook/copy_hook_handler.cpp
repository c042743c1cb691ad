#include "shell_extension/copy_hook/copy_hook_handler.hpp"

#include "platform/shell/message_box.hpp"

namespace zx::shell_extension {

std::atomic<std::int32_t>& LiveCopyHookObjects() {
  static std::atomic<std::int32_t> count{0};
  return count;
}

CopyHookHandler::CopyHookHandler() {
  LiveCopyHookObjects().fetch_add(1);
  // Whether the provider answers changes nothing about the hook.
  (void)client_.Initialize();
}

platform::shell::UINT CopyHookHandler::CopyCallback(platform::shell::HWND, platform::shell::UINT,
                                                    platform::shell::UINT, platform::shell::LPCWSTR,
                                                    platform::shell::DWORD, platform::shell::LPCWSTR,
                                                    platform::shell::DWORD) {
  return platform::shell::IDYES;
}

CopyHookHandler::~CopyHookHandler() { LiveCopyHookObjects().fetch_sub(1); }

}  // namespace zx::shell_extension
