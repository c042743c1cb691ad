#pragma once

// The one source of time for everything that waits, retries or times out.
//
// Code takes a `zx::Clock&` (or a Context, which carries one) instead of reading the system clock,
// so tests drive time with a ManualClock and never sleep. Every timed wait goes through
// Clock::wait_until, which ends on the predicate, on a stop request of the given token, or when
// *this* clock reaches the deadline; on a ManualClock only advance() makes time pass.
//
// A clock must outlive every context, channel, limiter, back-off and timer that uses it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

#include "common/error.hpp"

namespace zx {

// A timed wait that ran out. Channels and limiters fail with it; test with err.is(kErrTimeout).
inline constexpr ErrorKind kErrTimeout{"timed out"};

class Clock {
 public:
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<std::chrono::system_clock, duration>;
  static constexpr time_point forever() { return time_point::max(); }

  // A scheduled call; destroying or cancelling it keeps the call from starting. A call that has
  // already started is not waited for, so the call must own (or share) what it touches.
  class Timer {
   public:
    Timer() = default;
    Timer(Timer&& other) noexcept;
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer();
    void cancel();

   private:
    friend class Clock;
    Timer(Clock* clock, std::uint64_t id) : clock_(clock), id_(id) {}
    Clock* clock_ = nullptr;
    std::uint64_t id_ = 0;
  };

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Calls fn once this clock reaches `when`: on the clock's own thread (system clock) or on the
  // thread that advances it (manual clock); at once on this thread when `when` has passed on a
  // manual clock. fn must be short and must not block.
  [[nodiscard]] Timer at(time_point when, std::function<void()> fn);

  // Blocks on cv, whose mutex the caller holds in `lock`, until pred() holds, a stop is requested
  // on `stop`, or this clock reaches `deadline`. Returns pred(). Whoever changes what pred reads
  // does so under the same mutex and then notifies cv.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                  std::stop_token stop, time_point deadline, Pred pred) {
    if (pred()) return true;
    return wait_impl(lock, cv, std::move(stop), deadline, std::function<bool()>(std::ref(pred)));
  }

  // Sleeps until this clock reaches `when`; false when a stop request on `stop` cut it short.
  bool sleep_until(time_point when, std::stop_token stop = {});
  bool sleep_for(duration d, std::stop_token stop = {}) { return sleep_until(now() + d, std::move(stop)); }

  // The process-wide clock that reads the system's real time.
  static Clock& system();

 protected:
  virtual std::uint64_t schedule(time_point when, std::function<void()> fn) = 0;
  virtual void unschedule(std::uint64_t id) = 0;
  // The general form waits for a timer of this clock; the system clock waits on cv directly.
  virtual bool wait_impl(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                         std::stop_token stop, time_point deadline, const std::function<bool()>& pred);
};

// A clock for tests: time stands still until advance() moves it, which runs every timer that
// has come due (in deadline order) and so ends the timed waits whose deadline has passed.
class ManualClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z unless told otherwise, so that tests read the same times everywhere.
  explicit ManualClock(time_point start = time_point(std::chrono::seconds(1704067200)));
  ~ManualClock() override;

  time_point now() const override;
  void advance(duration d);
  // Blocks until at least n timers are pending, so a test can advance time only once the thread
  // it drives has started its timed wait (a wait, a context deadline and a sleep each hold one).
  void await_timers(std::size_t n) const;
  std::size_t pending_timers() const;

 protected:
  std::uint64_t schedule(time_point when, std::function<void()> fn) override;
  void unschedule(std::uint64_t id) override;

 private:
  struct Entry {
    time_point when;
    std::function<void()> fn;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  time_point now_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Entry> timers_;
};

}  // namespace zx
