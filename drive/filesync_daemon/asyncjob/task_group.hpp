#pragma once

// Short-lived tasks that an owner starts and must outlive: each runs on a thread of its own,
// and Wait returns once every one has ended. A task's callable (and what it holds, such as a
// limiter ticket) is destroyed before the task counts as ended.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <utility>

namespace zx::asyncjob {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Wait(); }

  template <class F>
  void Go(F&& task) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, task = std::forward<F>(task)]() mutable {
      {
        auto run = std::move(task);
        run();
      }
      finished();
    }).detach();
  }

  void Wait() {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

  std::size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  void finished() {
    std::lock_guard lock(mu_);
    --running_;
    idle_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

}  // namespace zx::asyncjob
