#include "diagpack/src/random_suffix.hpp"

#include <unistd.h>

#include <chrono>

namespace zx::diagpack {
namespace {
// Used by the main task only.
std::uint32_t g_state = 0;
}  // namespace

std::uint32_t reseed() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ns.count()) + static_cast<std::uint32_t>(::getpid()));
}

std::string nextRandom() {
  if (g_state == 0) g_state = reseed();
  g_state = g_state * 1664525u + 1013904223u;
  return std::to_string(1000000000u + g_state % 1000000000u).substr(1);
}

namespace testing {
void SetRandomState(std::uint32_t state) { g_state = state; }
}  // namespace testing

}  // namespace zx::diagpack
