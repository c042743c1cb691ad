#pragma once

// zx::TaskGroup: the threads of one owner's tasks, so that the owner can end and join every one
// of them, also those started while it stops.
//
// Spawn() starts a task on a thread of its own, named for ps and debuggers (at most 15
// characters are kept). Tasks that have ended are joined on the next Spawn(), so a long-lived
// group does not gather finished threads. Join() refuses further tasks and joins every task,
// waiting for tasks to end by themselves: their owner ends them first (a cancelled Context, a
// closed Channel). A task must not call Join() of its own group.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zx {

class TaskGroup {
 public:
  TaskGroup();
  // Joins every task.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False, and fn is not run, once Join() has begun.
  bool Spawn(std::string name, std::function<void()> fn);
  // Returns once every task has ended; later calls return at once.
  void Join();

 private:
  struct Task;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::unique_ptr<Task>> tasks_;
};

}  // namespace zx
