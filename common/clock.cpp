/*
 * Turns scheduled calls and timed waits into cancellable work, on real time or on time moved by
 * hand. Clock::at wraps the id from schedule() in a Timer, whose cancel() hands that id back to
 * unschedule(). The general wait_impl is built on such a timer, while the system clock overrides
 * it and waits on the condition variable directly. Both clocks guard their timers with their own
 * mutex and release it before running a callback, so a callback may call the clock again.
 */
#include "common/clock.hpp"

#include <thread>
#include <vector>

namespace zx {

Clock::Timer::Timer(Timer&& other) noexcept : clock_(other.clock_), id_(other.id_) {
  // Only one handle may own the id, so the source is emptied and its destructor cancels nothing.
  other.clock_ = nullptr;
}

Clock::Timer& Clock::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    clock_ = other.clock_;
    id_ = other.id_;
    other.clock_ = nullptr;
  }
  return *this;
}

Clock::Timer::~Timer() { cancel(); }

void Clock::Timer::cancel() {
  if (clock_ != nullptr) clock_->unschedule(id_);
  clock_ = nullptr;
}

Clock::Timer Clock::at(time_point when, std::function<void()> fn) {
  const std::uint64_t id = schedule(when, std::move(fn));
  // Id 0 means that schedule() has already run fn, so the handle stays empty.
  if (id == 0) return Timer();
  return Timer(this, id);
}

bool Clock::wait_impl(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                      std::stop_token stop, time_point deadline, const std::function<bool()>& pred) {
  if (stop.stop_requested()) return pred();
  // One stop source ends the wait, fed by the caller's token and by a timer of this clock; both
  // feeders hold only a copy of the source, so neither can outlive what it touches.
  std::stop_source wake;
  // Runs at once if the stop came after the check above, so the request is not lost.
  std::stop_callback relay(stop, [wake]() mutable { wake.request_stop(); });
  Timer timer;
  if (deadline != forever()) timer = at(deadline, [wake]() mutable { wake.request_stop(); });
  cv.wait(lock, wake.get_token(), pred);
  return pred();
}

bool Clock::sleep_until(time_point when, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  wait_until(lock, cv, stop, when, [] { return false; });
  // The predicate is never true, so the outcome is read from the token and the clock: a stop that
  // arrives once `when` is reached still counts as a full sleep.
  return !stop.stop_requested() || now() >= when;
}

namespace {

// Real time. Timers run on one thread of the clock's own; timed waits use the condition
// variable's own timeout.
class SystemClock final : public Clock {
 public:
  time_point now() const override {
    return std::chrono::time_point_cast<duration>(std::chrono::system_clock::now());
  }

 protected:
  std::uint64_t schedule(time_point when, std::function<void()> fn) override {
    std::lock_guard guard(mutex_);
    if (!thread_started_) {
      // The clock lives for the whole process (see system()), so its thread may run detached.
      std::thread([this] { run(); }).detach();
      thread_started_ = true;
    }
    const std::uint64_t id = next_id_++;
    by_time_.emplace(when, id);
    timers_.emplace(id, Entry{when, std::move(fn)});
    // The new timer may be due before the one the thread is waiting for, so the thread must look
    // again.
    changed_.notify_one();
    return id;
  }

  void unschedule(std::uint64_t id) override {
    std::lock_guard guard(mutex_);
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    // Timers may share a time, so the id picks out the right one. The thread is not woken: at
    // worst it wakes at the old time, finds nothing due and waits again.
    auto range = by_time_.equal_range(it->second.when);
    for (auto t = range.first; t != range.second; ++t) {
      if (t->second == id) {
        by_time_.erase(t);
        break;
      }
    }
    timers_.erase(it);
  }

  bool wait_impl(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                 std::stop_token stop, time_point deadline,
                 const std::function<bool()>& pred) override {
    if (deadline == forever()) {
      cv.wait(lock, stop, pred);
    } else {
      cv.wait_until(lock, stop, deadline, pred);
    }
    return pred();
  }

 private:
  struct Entry {
    time_point when;
    std::function<void()> fn;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (by_time_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const time_point first = by_time_.begin()->first;
      if (now() < first) {
        changed_.wait_until(lock, first);
        continue;
      }
      const std::uint64_t id = by_time_.begin()->second;
      by_time_.erase(by_time_.begin());
      // Both maps lose the timer before the lock is released, so a later unschedule() finds
      // nothing, and the node keeps fn alive during the call.
      auto node = timers_.extract(id);
      lock.unlock();
      if (!node.empty()) node.mapped().fn();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool thread_started_ = false;
  std::uint64_t next_id_ = 1;
  std::multimap<time_point, std::uint64_t> by_time_;
  std::map<std::uint64_t, Entry> timers_;
};

}  // namespace

Clock& Clock::system() {
  // Never destroyed: contexts and timers may still use it while static objects are torn down.
  static Clock* const clock = new SystemClock();
  return *clock;
}

ManualClock::ManualClock(time_point start) : now_(start) {}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const {
  std::lock_guard guard(mutex_);
  return now_;
}

std::uint64_t ManualClock::schedule(time_point when, std::function<void()> fn) {
  {
    std::lock_guard guard(mutex_);
    if (when > now_) {
      const std::uint64_t id = next_id_++;
      timers_.emplace(id, Entry{when, std::move(fn)});
      changed_.notify_all();
      return id;
    }
  }
  // Runs with the lock released, because fn may call back into this clock and the mutex is not
  // recursive.
  fn();
  return 0;
}

void ManualClock::unschedule(std::uint64_t id) {
  std::lock_guard guard(mutex_);
  timers_.erase(id);
}

void ManualClock::advance(duration d) {
  std::vector<Entry> due;
  {
    std::lock_guard guard(mutex_);
    now_ += d;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->second.when <= now_) {
        due.push_back(std::move(it->second));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    changed_.notify_all();
  }
  // timers_ is walked in id order, so a stable sort keeps equal deadlines in scheduling order: ids
  // 1, 2, 3 due at 3s, 1s, 1s run as 2, 3, 1.
  std::stable_sort(due.begin(), due.end(),
                   [](const Entry& a, const Entry& b) { return a.when < b.when; });
  for (auto& e : due) e.fn();
}

void ManualClock::await_timers(std::size_t n) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return timers_.size() >= n; });
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard guard(mutex_);
  return timers_.size();
}

}  // namespace zx
