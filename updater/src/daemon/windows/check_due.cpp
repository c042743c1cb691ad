#include "updater/src/daemon/windows/run_loops.hpp"

namespace zx::updater::daemon::windows {

Result<bool> check_due(Clock::time_point last_check, Clock::time_point now, std::uint16_t frequency) {
  if (now < last_check) return fail("second time provided was later than self");
  return now - last_check > std::chrono::seconds(frequency);
}

}  // namespace zx::updater::daemon::windows
