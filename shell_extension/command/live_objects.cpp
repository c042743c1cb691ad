#include "shell_extension/command/live_objects.hpp"

namespace zx::shell_extension {

std::atomic<std::int32_t>& LiveObjects() {
  static std::atomic<std::int32_t> count{0};
  return count;
}

}  // namespace zx::shell_extension
