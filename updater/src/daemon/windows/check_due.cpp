#include "updater/src/daemon/windows/run_loops.hpp"

#include <fmt/format.h>

namespace zx::updater::daemon::windows {

Result<bool> check_due(Clock::time_point last_check, Clock::time_point now, std::uint16_t frequency) {
  if (now < last_check) {
    auto behind = std::chrono::duration<double>(last_check - now).count();
    return fail(fmt::format("second time provided was later than self ({:.6}s)", behind));
  }
  return now - last_check > std::chrono::seconds(frequency);
}

}  // namespace zx::updater::daemon::windows
