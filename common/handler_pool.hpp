#pragma once

// The threads that run blocking request handlers. The pool grows whenever every thread is busy,
// so a handler that waits for minutes (a paused syncer, a long browse) never holds up a quick
// one; threads beyond the few kept ready leave again after a while without work.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zx {

class HandlerPool {
 public:
  // `keep` threads stay once started; up to `max` run at once (jobs beyond that wait in turn).
  HandlerPool(std::size_t keep, std::size_t max, std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs the job on a free thread, starting one when none is free. Dropped after stop().
  void post(std::function<void()> job);
  // Takes no more jobs, lets the running ones finish and drops those still waiting.
  void stop();

  std::size_t threads() const;

 private:
  void work();
  void join_exited(std::unique_lock<std::mutex>& lock);

  const std::size_t keep_;
  const std::size_t max_;
  const std::chrono::milliseconds idle_exit_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable all_gone_;
  std::deque<std::function<void()>> jobs_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zx
