#pragma once

// The threads that run blocking request handlers. The pool grows whenever every thread is busy,
// so a handler that waits for minutes (a paused syncer, a long browse) never holds up a quick
// one; threads beyond the few kept ready leave again after a while without work, and once none
// has work for a second, what the jobs freed goes back to the system.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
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
  // The same, unless every thread runs and `max_waiting` jobs already wait for one: then the job
  // is not taken, so that load beyond the bound is refused instead of piling up. The ticket names
  // the job for withdraw.
  using Ticket = std::uint64_t;
  std::optional<Ticket> try_post(std::function<void()> job, std::size_t max_waiting);
  // Takes back a job that still waits: true when it will never run, false when a thread has
  // taken it (or it is not known).
  bool withdraw(Ticket ticket);
  // Takes no more jobs, lets the running ones finish and drops those still waiting.
  void stop();

  std::size_t threads() const;

 private:
  struct Job {
    Ticket ticket = 0;
    std::function<void()> run;
  };
  // Takes the job; the caller holds the lock.
  Ticket enqueue(std::function<void()> job);
  void work();
  void join_exited(std::unique_lock<std::mutex>& lock);

  const std::size_t keep_;
  const std::size_t max_;
  const std::chrono::milliseconds idle_exit_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::condition_variable all_gone_;
  std::deque<Job> jobs_;
  Ticket next_ticket_ = 1;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;
  std::size_t idle_ = 0;
  std::size_t running_ = 0;
  // Set when the last running job ends; the memory the jobs freed goes back to the system once
  // the pool has stayed without work for a while.
  bool heap_to_give_back_ = false;
  static constexpr std::chrono::seconds kQuietBeforeHeapGoesBack{1};
  bool stopping_ = false;
};

}  // namespace zx
