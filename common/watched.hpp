#pragma once

// zx::Watched<T>: a value that several threads read and one or more set, where a reader can
// wait for the next change or for the value to satisfy a condition. Each change has a version
// number, so a reader that looked at version v learns of every later change, even one made
// before it started to wait. Wakers let a loop that does not block (an asynchronous task) learn
// of changes too; they are called outside the lock, on the setting thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace zx {

template <class T>
class Watched {
 public:
  explicit Watched(T initial = T{}) : value_(std::move(initial)) {}
  Watched(const Watched&) = delete;
  Watched& operator=(const Watched&) = delete;

  T get() const {
    std::lock_guard guard(mu_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard guard(mu_);
    return version_;
  }

  void set(T value) {
    std::vector<std::function<void()>> calls;
    {
      std::lock_guard guard(mu_);
      value_ = std::move(value);
      ++version_;
      for (auto& [id, w] : wakers_) calls.push_back(w);
    }
    cv_.notify_all();
    for (auto& w : calls) w();
  }

  // Waits until the version differs from `seen`; false on time-out.
  bool wait_changed(std::uint64_t seen, std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return version_ != seen; });
  }

  // Waits until `pred(value)` holds; false on time-out.
  template <class Pred>
  bool wait_until(Pred pred, std::chrono::steady_clock::duration timeout) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(value_); });
  }

  // Registers a waker called after each change; the id removes it again.
  std::uint64_t add_waker(std::function<void()> waker) {
    std::lock_guard guard(mu_);
    wakers_.emplace(++next_waker_, std::move(waker));
    return next_waker_;
  }
  void remove_waker(std::uint64_t id) {
    std::lock_guard guard(mu_);
    wakers_.erase(id);
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  T value_;
  std::uint64_t version_ = 0;
  std::uint64_t next_waker_ = 0;
  std::map<std::uint64_t, std::function<void()>> wakers_;
};

}  // namespace zx
