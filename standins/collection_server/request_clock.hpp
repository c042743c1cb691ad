#pragma once

// The clock the stores read while the stand-in keeps a journal of its requests: on a thread that
// handles a recorded request it stands at the time that request was handled, in the request's
// replay as when it first came, so that both decide alike; elsewhere it is the system's.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "common/clock.hpp"

namespace zx::collserver {

class RequestClock final : public Clock {
 public:
  time_point now() const override;

  // Holds this thread's time at `at` for its life.
  class Hold {
   public:
    explicit Hold(time_point at);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::optional<time_point> was_;
  };

 protected:
  std::uint64_t schedule(time_point when, std::function<void()> fn) override;
  void unschedule(std::uint64_t id) override;

 private:
  std::mutex mu_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Timer> timers_;  // on the system clock
};

}  // namespace zx::collserver
