#pragma once

// zx::Backoff: a retry delay that doubles before every wait and stays at its cap once it gets
// there. A back-off started at 1 s with a cap of 60 s waits 2, 4, 8, 16, 32, 60, 60, ... seconds.
// It never resets: make a fresh one for each retry sequence. Waits run on the given clock; one
// task owns a back-off (it is not synchronised).

#include <cstdint>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace zx {

class Backoff {
 public:
  using duration = Clock::duration;
  Backoff(duration start, duration max, Clock& clock = Clock::system())
      : clock_(&clock), current_(start), max_(max) {}

  // Doubles the delay (up to the cap), counts it and returns it without waiting.
  duration next_delay();
  // next_delay(), then waits that long.
  void next_sleep();
  // next_delay(), then waits that long or until ctx ends; then fails with the context's err().
  Status next_sleep(const Context& ctx);

  duration current() const { return current_; }
  duration max() const { return max_; }
  std::int64_t sleep_count() const { return sleep_count_; }

 private:
  Clock* clock_;
  duration current_;
  duration max_;
  std::int64_t sleep_count_ = 0;
};

}  // namespace zx
