#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/com/com.hpp"
#include "platform/com/unknown.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::com {
namespace {
std::atomic<long> live_task_blocks{0};
}  // namespace

LPVOID CoTaskMemAlloc(SIZE_T cb) {
  void* p = std::malloc(cb == 0 ? 1 : cb);
  if (p != nullptr) live_task_blocks.fetch_add(1);
  return p;
}

void CoTaskMemFree(LPVOID pv) {
  if (pv == nullptr) return;
  live_task_blocks.fetch_sub(1);
  std::free(pv);
}

HRESULT SHStrDupW(const win32::WCHAR* text, win32::WCHAR** out) {
  if (out == nullptr) return win32::E_INVALIDARG;
  *out = nullptr;
  if (text == nullptr) return win32::E_INVALIDARG;
  const std::size_t bytes = (std::u16string_view(text).size() + 1) * sizeof(win32::WCHAR);
  auto* copy = static_cast<win32::WCHAR*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr) return win32::E_OUTOFMEMORY;
  std::memcpy(copy, text, bytes);
  *out = copy;
  return win32::S_OK;
}

namespace testing {
long LiveTaskMemBlocks() { return live_task_blocks.load(); }
}  // namespace testing

}  // namespace zx::platform::com
