#pragma once

// The tasks of one bring-up's handlers, each named, so that the bring-up can wait for them once
// the user's context has ended and name any that does not end in time.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log/logger.hpp"

namespace zx::skyfold::start {

class HandlerTasks {
 public:
  HandlerTasks() = default;
  HandlerTasks(const HandlerTasks&) = delete;
  HandlerTasks& operator=(const HandlerTasks&) = delete;
  // Waits without limit for what WaitAll() has not waited for.
  ~HandlerTasks();

  // fn must own (or share) everything it touches: a task that outlives WaitAll() is let go.
  void Start(std::string name, std::function<void()> fn);
  // Waits until every task has ended or the time has run out; each task still running then is
  // logged by name and let go. True when all ended.
  bool WaitAll(std::chrono::milliseconds limit, const zx::log::Entry& logEntry);

 private:
  struct Task {
    std::string name;
    std::thread thread;
    std::shared_ptr<bool> done;  // under mu_
  };
  std::shared_ptr<std::mutex> mu_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::condition_variable> ended_ = std::make_shared<std::condition_variable>();
  std::vector<Task> tasks_;
};

}  // namespace zx::skyfold::start
