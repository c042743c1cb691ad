#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"

#include <limits>

namespace zx::asyncjob {

ItemQueue::ItemQueue(Clock& clock) : items_(std::numeric_limits<std::size_t>::max(), clock) {}

Status ItemQueue::Put(PipeItem item) {
  // An unbounded buffer never refuses for room, only once it was closed.
  if (!items_.try_send(std::move(item))) return fail(kErrChannelClosed);
  return {};
}

Result<std::vector<PipeItem>> ItemQueue::Poll(std::size_t n, Clock::duration timeout) {
  std::vector<PipeItem> out;
  if (n == 0) return out;
  auto first = items_.receive_for(timeout);
  if (!first) return fail(first.error());
  out.push_back(std::move(*first));
  while (out.size() < n) {
    auto more = items_.try_receive();
    if (!more) break;
    out.push_back(std::move(*more));
  }
  return out;
}

NotificationPipe::NotificationPipe(Clock& clock)
    : Queue(clock), Notify(kNotifyCapacity, clock), stop_(with_cancel(Context::background(clock))) {
  signaller_ = std::thread([this] { signalLoop(); });
}

NotificationPipe::~NotificationPipe() {
  stop_.cancel();
  signaller_.join();
}

Status NotificationPipe::Publish(PipeItem item) {
  if (auto st = Queue.Put(std::move(item)); !st) return st;
  {
    std::lock_guard lock(mu_);
    ++owed_;
  }
  owed_cv_.notify_one();
  return {};
}

Status NotificationPipe::PublishInline(PipeItem item, const Context& ctx) {
  if (auto st = Queue.Put(std::move(item)); !st) return st;
  return Notify.send(std::monostate{}, ctx);
}

std::size_t NotificationPipe::PendingWakeUps() const {
  std::lock_guard lock(mu_);
  return owed_;
}

void NotificationPipe::signalLoop() {
  const Context& ctx = stop_.ctx;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      owed_cv_.wait(lock, ctx.stop_token(), [this] { return owed_ > 0; });
      if (ctx.done()) return;
    }
    // One wake-up per successful put, in a send that waits for room rather than dropping it.
    if (!Notify.send(std::monostate{}, ctx)) return;
    std::lock_guard lock(mu_);
    --owed_;
  }
}

}  // namespace zx::asyncjob
