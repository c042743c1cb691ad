#pragma once

// Elapsed time as the logs report it: whole milliseconds on the monotonic clock.

#include <chrono>
#include <cstdint>

namespace zx {

inline std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zx
