#pragma once

// Helpers of the job manager's tests.

#include <chrono>
#include <functional>
#include <thread>

namespace zx::asyncjob::testing {

// Polls the condition until it holds or the deadline passes; true when it held.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace zx::asyncjob::testing
