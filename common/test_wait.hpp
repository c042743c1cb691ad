#pragma once

// For tests: waits for a condition with a deadline instead of sleeping a fixed time, so a
// loaded machine only makes a test slower, never wrong.

#include <chrono>
#include <thread>

namespace zx::testing {

// True once `cond` holds; false when the deadline passes first.
template <class F>
bool WaitFor(F&& cond, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace zx::testing
