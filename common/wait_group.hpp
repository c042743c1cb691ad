#pragma once

// zx::WaitGroup: counts pieces of work that other tasks carry out, so that one task can wait
// until all of them are done. It owns no threads (zx::TaskGroup does).

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace zx {

class WaitGroup {
 public:
  void Add(std::size_t n = 1) {
    std::lock_guard lock(mu_);
    pending_ += n;
  }
  // Marks one piece done; a Done() without its Add() is ignored rather than wrapping the count.
  void Done() {
    std::lock_guard lock(mu_);
    if (pending_ == 0) return;
    if (--pending_ == 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
  }
  std::size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t pending_ = 0;
};

}  // namespace zx
