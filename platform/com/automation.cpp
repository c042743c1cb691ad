#include "platform/com/automation.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace zx::platform::com {
namespace {

std::atomic<long> live_bstrs{0};

}  // namespace

BSTR SysAllocStringLen(const win32::WCHAR* text, win32::ULONG length) {
  auto* block = static_cast<unsigned char*>(std::malloc(sizeof(std::uint32_t) + (length + 1) * sizeof(win32::WCHAR)));
  if (block == nullptr) return nullptr;
  std::uint32_t bytes = length * sizeof(win32::WCHAR);
  std::memcpy(block, &bytes, sizeof bytes);
  auto* chars = reinterpret_cast<win32::WCHAR*>(block + sizeof(std::uint32_t));
  if (text != nullptr) std::memcpy(chars, text, bytes);
  chars[length] = 0;
  ++live_bstrs;
  return chars;
}

BSTR SysAllocString(const win32::WCHAR* text) {
  if (text == nullptr) return nullptr;
  win32::ULONG length = 0;
  while (text[length] != 0) ++length;
  return SysAllocStringLen(text, length);
}

void SysFreeString(BSTR text) {
  if (text == nullptr) return;
  --live_bstrs;
  std::free(reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t));
}

win32::ULONG SysStringLen(BSTR text) {
  if (text == nullptr) return 0;
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<unsigned char*>(text) - sizeof(std::uint32_t), sizeof bytes);
  return bytes / sizeof(win32::WCHAR);
}

namespace testing {

long LiveBstrs() { return live_bstrs.load(); }

}  // namespace testing
}  // namespace zx::platform::com
