#include <atomic>
#include <cstdlib>

#include "platform/com/com.hpp"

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

namespace testing {
long LiveTaskMemBlocks() { return live_task_blocks.load(); }
}  // namespace testing

}  // namespace zx::platform::com
