#include "platform/shell/clipboard.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/shell/shell_record.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::shell {
namespace {

struct Block {
  win32::SIZE_T bytes;
  // The data follows.
};

struct Clipboard {
  std::mutex mu;
  bool open = false;
  HGLOBAL text = nullptr;  // a CF_UNICODETEXT block the clipboard owns
};

Clipboard& Board() {
  static auto* board = new Clipboard;
  return *board;
}

std::atomic<bool> fail_next_alloc{false};
std::atomic<long> live_blocks{0};

char* Data(HGLOBAL block) { return static_cast<char*>(block) + sizeof(Block); }

}  // namespace

HGLOBAL GlobalAlloc(std::uint32_t, win32::SIZE_T bytes) {
  if (fail_next_alloc.exchange(false)) {
    win32::SetLastError(8);  // ERROR_NOT_ENOUGH_MEMORY
    return nullptr;
  }
  void* block = std::calloc(1, sizeof(Block) + bytes);
  if (block == nullptr) return nullptr;
  static_cast<Block*>(block)->bytes = bytes;
  live_blocks.fetch_add(1);
  return block;
}

void* GlobalLock(HGLOBAL block) { return block == nullptr ? nullptr : Data(block); }

win32::BOOL GlobalUnlock(HGLOBAL) { return win32::FALSE; }  // FALSE: no lock left, as Windows answers

HGLOBAL GlobalFree(HGLOBAL block) {
  if (block != nullptr) {
    std::free(block);
    live_blocks.fetch_sub(1);
  }
  return nullptr;
}

win32::BOOL OpenClipboard(void*) {
  auto& b = Board();
  std::lock_guard lock(b.mu);
  if (b.open) return win32::FALSE;
  b.open = true;
  return win32::TRUE;
}

win32::BOOL EmptyClipboard() {
  auto& b = Board();
  std::lock_guard lock(b.mu);
  if (!b.open) return win32::FALSE;
  GlobalFree(b.text);
  b.text = nullptr;
  return win32::TRUE;
}

win32::HANDLE SetClipboardData(std::uint32_t format, win32::HANDLE block) {
  auto& b = Board();
  std::lock_guard lock(b.mu);
  if (!b.open || format != CF_UNICODETEXT || block == nullptr) return nullptr;
  GlobalFree(b.text);
  b.text = block;
  auto* units = reinterpret_cast<const char16_t*>(Data(block));
  const std::size_t capacity = static_cast<Block*>(block)->bytes / sizeof(char16_t);
  std::u16string_view text(units, capacity);
  text = text.substr(0, text.find(u'\0'));
  (void)RecordShellCall({.call = "SetClipboardData", .flags = format, .item = win32::FromWideLossy(text)});
  return block;
}

win32::BOOL CloseClipboard() {
  auto& b = Board();
  std::lock_guard lock(b.mu);
  if (!b.open) return win32::FALSE;
  b.open = false;
  return win32::TRUE;
}

namespace testing {

std::optional<std::u16string> ClipboardText() {
  auto& b = Board();
  std::lock_guard lock(b.mu);
  if (b.text == nullptr) return std::nullopt;
  auto* units = reinterpret_cast<const char16_t*>(Data(b.text));
  std::u16string_view text(units, static_cast<Block*>(b.text)->bytes / sizeof(char16_t));
  return std::u16string(text.substr(0, text.find(u'\0')));
}

void SetClipboardText(std::u16string text) {
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(char16_t));
  std::memcpy(Data(block), text.c_str(), (text.size() + 1) * sizeof(char16_t));
  auto& b = Board();
  std::lock_guard lock(b.mu);
  GlobalFree(b.text);
  b.text = block;
}

void FailNextGlobalAlloc() { fail_next_alloc.store(true); }
long LiveGlobalBlocks() { return live_blocks.load(); }

}  // namespace testing

}  // namespace zx::platform::shell
