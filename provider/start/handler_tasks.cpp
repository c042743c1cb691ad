#include "provider/start/handler_tasks.hpp"

namespace zx::skyfold::start {

HandlerTasks::~HandlerTasks() {
  for (auto& task : tasks_) {
    if (task.thread.joinable()) task.thread.join();
  }
}

void HandlerTasks::Start(std::string name, std::function<void()> fn) {
  auto done = std::make_shared<bool>(false);
  std::thread thread([mu = mu_, ended = ended_, done, fn = std::move(fn)] {
    fn();
    std::lock_guard lock(*mu);
    *done = true;
    ended->notify_all();
  });
  tasks_.push_back({std::move(name), std::move(thread), std::move(done)});
}

bool HandlerTasks::WaitAll(std::chrono::milliseconds limit, const zx::log::Entry& logEntry) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool allEnded = true;
  std::unique_lock lock(*mu_);
  for (auto& task : tasks_) {
    if (!task.thread.joinable()) continue;
    if (!ended_->wait_until(lock, deadline, [&] { return *task.done; })) {
      logEntry.WithField("handler", task.name).Warn("[Start] Handler did not stop in time after shutdown");
      task.thread.detach();
      allEnded = false;
      continue;
    }
    lock.unlock();
    task.thread.join();
    lock.lock();
  }
  return allEnded;
}

}  // namespace zx::skyfold::start
