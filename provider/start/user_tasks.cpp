#include "provider/start/startup.hpp"

namespace zx::skyfold::start {

bool UserTasks::Start(const zx::Context& ctx, std::string name, std::function<void()> fn) {
  // The group refuses a task once its join has begun, so a task is either refused or joined.
  if (ctx.done()) return false;
  return group_.Spawn(std::move(name), std::move(fn));
}

void UserTasks::Wait() { group_.Join(); }

}  // namespace zx::skyfold::start
