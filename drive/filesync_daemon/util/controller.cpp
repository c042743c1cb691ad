/*
 * Gives pollers a stop handshake and callers a semaphore with a timeout, backed by zx::Limiter,
 * whose permits are taken in Acquire and handed back in Release.
 */
#include "drive/filesync_daemon/util/controller.hpp"

#include "common/limiter.hpp"

namespace zx::util {
namespace {

class LimiterSemaphore final : public TimeoutSemaphore {
 public:
  LimiterSemaphore(std::size_t permits, zx::Clock::duration timeout, zx::Clock& clock)
      : limiter_(permits, clock), timeout_(timeout) {}

  // A limiter timeout becomes the semaphore's own error kind; other errors pass through unchanged.
  zx::Status Acquire() override {
    auto permit = limiter_.acquire_for(timeout_);
    if (!permit) {
      if (permit.error().is(zx::kErrTimeout)) return zx::fail(zx::kErrTimeoutSemaphoreTimeout);
      return zx::fail(permit.error());
    }
    permit->detach();  // given back by Release
    return {};
  }

  void Release() override { limiter_.release(); }

 private:
  zx::Limiter limiter_;
  zx::Clock::duration timeout_;
};

}  // namespace

void Controller::Stop() {
  // Only the first caller goes on, so Stop closes neither channel twice; an overlapping second
  // caller may return before the poller has confirmed.
  if (terminated_.exchange(true)) return;
  Stopped.close();
  (void)Done.receive();
  Done.close();
}

std::unique_ptr<Controller> NewStopController() { return std::make_unique<Controller>(); }

CancelCtx NewCancelCtx(const zx::Context& parent) {
  auto c = zx::with_cancel(parent);
  return CancelCtx{c.ctx, c.cancel};
}

std::unique_ptr<TimeoutSemaphore> NewTimeoutSemaphore(std::size_t permits, zx::Clock::duration timeout,
                                                      zx::Clock& clock) {
  return std::make_unique<LimiterSemaphore>(permits, timeout, clock);
}

}  // namespace zx::util
