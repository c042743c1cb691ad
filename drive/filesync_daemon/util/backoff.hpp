#pragma once

#include <cstdint>

#include "common/backoff.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"

namespace zx::util {

// The drive client's doubling back-off under the names its callers use; the mechanism is
// zx::Backoff. NewBackoff(1 s, 60 s) sleeps 2, 4, 8, 16, 32, 60, 60, ... seconds.
class Backoff {
 public:
  using duration = zx::Clock::duration;
  Backoff(duration start, duration max, zx::Clock& clock = zx::Clock::system()) : b_(start, max, clock) {}

  // Doubles the delay up to the cap, sleeps that long (uninterrupted) and counts the sleep.
  void NextSleep() { b_.next_sleep(); }
  // As NextSleep, but a context that ends cuts the sleep short with its error.
  zx::Status NextSleep(const zx::Context& ctx) { return b_.next_sleep(ctx); }
  // Doubles the delay up to the cap and counts it, without sleeping.
  duration GetNextDelay() { return b_.next_delay(); }
  duration GetCurrent() const { return b_.current(); }
  duration GetMaxDelay() const { return b_.max(); }
  std::int64_t SleepCount() const { return b_.sleep_count(); }

 private:
  zx::Backoff b_;
};

inline Backoff NewBackoff(Backoff::duration start, Backoff::duration max, zx::Clock& clock = zx::Clock::system()) {
  return Backoff(start, max, clock);
}

}  // namespace zx::util
