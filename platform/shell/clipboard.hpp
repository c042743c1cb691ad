#pragma once

// The clipboard of the desktop, one per process here, with the movable global memory blocks
// that are handed to it. Handing over a CF_UNICODETEXT block is recorded (shell_record.hpp) as
// "SetClipboardData" with the text as item.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::shell {

using HGLOBAL = void*;
inline constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
inline constexpr std::uint32_t CF_UNICODETEXT = 13;

HGLOBAL GlobalAlloc(std::uint32_t flags, win32::SIZE_T bytes);
void* GlobalLock(HGLOBAL block);
win32::BOOL GlobalUnlock(HGLOBAL block);
// Null on success, as on Windows.
HGLOBAL GlobalFree(HGLOBAL block);

// Fails while another caller holds it open.
win32::BOOL OpenClipboard(void* owner);
win32::BOOL EmptyClipboard();
// The clipboard owns the block after a successful hand-over.
win32::HANDLE SetClipboardData(std::uint32_t format, win32::HANDLE block);
win32::BOOL CloseClipboard();

namespace testing {
// The clipboard's Unicode text, none when it holds none.
std::optional<std::u16string> ClipboardText();
void SetClipboardText(std::u16string text);
// The next GlobalAlloc fails.
void FailNextGlobalAlloc();
// Blocks allocated and not freed, the clipboard's own included.
long LiveGlobalBlocks();
}  // namespace testing

}  // namespace zx::platform::shell
