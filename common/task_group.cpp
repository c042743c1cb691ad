/*
 * Runs each task on its own thread and uses a flag, set as the task's last step, to tell which
 * threads can be joined without a long wait.
 */
#include "common/task_group.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

namespace zx {

struct TaskGroup::Task {
  std::thread thread;
  std::atomic<bool> ended{false};
};

TaskGroup::TaskGroup() = default;
TaskGroup::~TaskGroup() { Join(); }

bool TaskGroup::Spawn(std::string name, std::function<void()> fn) {
  std::vector<std::unique_ptr<Task>> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    // A task that calls Spawn has not set its flag yet, so it is never collected here to join
    // itself.
    std::erase_if(tasks_, [&](std::unique_ptr<Task>& t) {
      if (!t->ended.load()) return false;
      finished.push_back(std::move(t));
      return true;
    });
    auto task = std::make_unique<Task>();
    Task* raw = task.get();
    raw->thread = std::thread([raw, name = std::move(name), fn = std::move(fn)] {
      // Linux refuses thread names longer than 15 bytes plus the terminator.
      std::string shortName = name.substr(0, 15);
      pthread_setname_np(pthread_self(), shortName.c_str());
      fn();
      raw->ended.store(true);
    });
    tasks_.push_back(std::move(task));
  }
  // Joined outside the lock: an ended task may still be leaving its thread.
  for (auto& t : finished) t->thread.join();
  return true;
}

void TaskGroup::Join() {
  std::vector<std::unique_ptr<Task>> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    // Taken out under the lock but joined after it, so a running task that calls Spawn gets false
    // instead of a deadlock.
    all.swap(tasks_);
  }
  for (auto& t : all)
    if (t->thread.joinable()) t->thread.join();
}

}  // namespace zx
