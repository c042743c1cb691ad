#pragma once

// Small coordination pieces of the drive client's tasks, on the support kit's contexts,
// channels and limiter.

#include <atomic>
#include <cstddef>
#include <memory>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/limiter.hpp"

namespace zx::util {

// The stop controller of a poller. The poller waits on its timer and on Stopped; when Stopped
// is closed it leaves its loop and sends true on Done (never blocks: Done has room for one).
// A poller that ends on its own calls Terminate, after which Stop returns at once.
class Controller {
 public:
  explicit Controller(zx::Clock& clock = zx::Clock::system()) : Stopped(0, clock), Done(1, clock) {}

  zx::Channel<bool> Stopped;
  zx::Channel<bool> Done;

  // Asks the poller to stop and waits for its confirmation; later calls return at once.
  void Stop();
  void Terminate() { terminated_.store(true); }

 private:
  std::atomic<bool> terminated_{false};
};

std::unique_ptr<Controller> NewStopController();

// A cancellable context with its cancel-with-cause function; workers that share one stop
// signal hold one of these.
struct CancelCtx {
  zx::Context Ctx;
  zx::CancelFunc CancelCauseFunc;
};
CancelCtx NewCancelCtx(const zx::Context& parent);

using zx::kErrTimeoutSemaphoreTimeout;

// A counting semaphore whose acquisition gives up after a timeout.
class TimeoutSemaphore {
 public:
  virtual ~TimeoutSemaphore() = default;
  // Waits for a permit at most the timeout; fails with kErrTimeoutSemaphoreTimeout.
  virtual zx::Status Acquire() = 0;
  // Puts one permit back when one is taken, without waiting; otherwise the permit is dropped.
  virtual void Release() = 0;
};

std::unique_ptr<TimeoutSemaphore> NewTimeoutSemaphore(std::size_t permits, zx::Clock::duration timeout,
                                                      zx::Clock& clock = zx::Clock::system());

}  // namespace zx::util
