#include "provider/start/startup.hpp"

namespace zx::skyfold::start {

bool UserTasks::Start(const zx::Context& ctx, std::string name, std::function<void()> fn) {
  // The check and the spawn share the lock that Wait() takes before it joins, so a task is
  // either refused or joined.
  std::lock_guard lock(mu_);
  if (waiting_ || ctx.done()) return false;
  return group_.Spawn(std::move(name), std::move(fn));
}

void UserTasks::Wait() {
  {
    std::lock_guard lock(mu_);
    waiting_ = true;
  }
  group_.Join();
}

}  // namespace zx::skyfold::start
