#include "provider/winrt_interface/storageapi/com_thread.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "common/duration.hpp"
#include "common/rfc3339.hpp"
#include "provider/winrt/base.hpp"
#include "provider/winrt/com_error.hpp"

namespace zx::skyfold::storageapi {
namespace {

using WorkItem = std::function<void()>;

// The hand-over between posters and the COM thread: a post completes when the thread takes it.
zx::Channel<WorkItem>& comWorkQueue() {
  static auto* queue = new zx::Channel<WorkItem>(0);
  return *queue;
}

std::atomic<bool> isInitialized{false};

// The running thread and the context it serves, under one lock.
struct ComThread {
  std::mutex mu;
  std::thread thread;
  std::optional<zx::Context> ctx;  // set while a thread serves
};

ComThread& comThread() {
  static auto* state = new ComThread;
  return *state;
}

void initRoInitialize(const zx::log::Entry& logEntry) {
  winrt::HRESULT hr = winrt::roInitialize(winrt::RO_INIT_MULTITHREADED);
  if (hr != 0) logEntry.WithError(winrt::NewComError(hr)).Fatal("[COM] Failed to initialize COM library");
}

void Serve(zx::Context ctx, zx::log::Entry logEntry, ReadySignal ready) {
  initRoInitialize(logEntry);
  isInitialized.store(true);
  logEntry.Debug("[COM] COM library initialized successfully");
  {
    auto& state = comThread();
    std::lock_guard lock(state.mu);
    state.ctx = ctx;
  }
  ready.Close();
  for (;;) {
    auto item = comWorkQueue().receive(ctx);
    if (!item) break;
    (*item)();
  }
  {
    auto& state = comThread();
    std::lock_guard lock(state.mu);
    state.ctx.reset();
  }
  logEntry.Info("[COM] thread exiting due to context cancellation");
  // Paired with the initialisation on this thread, as the runtime requires; Cleanup waits for it.
  winrt::coUninitialize();
}

}  // namespace

bool ReadySignal::WaitFor(std::chrono::milliseconds timeout) const {
  auto r = channel_->receive_for(timeout);
  return !r && r.error().is(kErrChannelClosed);
}

ReadySignal MainCOM(zx::Context ctx, zx::log::Entry logEntry) {
  ReadySignal ready;
  auto& state = comThread();
  std::thread earlier;
  {
    std::lock_guard lock(state.mu);
    earlier = std::move(state.thread);
    state.thread = std::thread(Serve, std::move(ctx), std::move(logEntry), ready);
  }
  // A thread of an earlier context that nobody waited for.
  if (earlier.joinable()) earlier.join();
  return ready;
}

zx::Status DoCOMWork(const std::function<zx::Status()>& f, zx::log::Entry logEntry) {
  std::optional<zx::Context> ctx;
  {
    auto& state = comThread();
    std::lock_guard lock(state.mu);
    ctx = state.ctx;
  }
  if (!ctx || ctx->done()) return zx::fail(kErrCOMThreadNotRunning);
  auto reply = std::make_shared<zx::Channel<int>>(1);
  auto err = std::make_shared<zx::Status>();
  WorkItem item = [&f, logEntry, reply, err] {
    auto started = std::chrono::system_clock::now();
    logEntry.WithField("start_time", rfc3339::format_utc(started, rfc3339::Fraction::trimmed)).Info("[COM] work started");
    *err = f();
    auto finished = logEntry.WithField("elapsed", duration::format(std::chrono::system_clock::now() - started));
    if (*err) {
      finished.WithField("err", "<nil>").Info("[COM] work finished");
    } else {
      finished.WithField("err", err->error()).Info("[COM] work finished");
    }
    (void)reply->send(1);
  };
  // A thread that ends while this post waits never takes it.
  if (!comWorkQueue().send(std::move(item), *ctx)) return zx::fail(kErrCOMThreadNotRunning);
  (void)reply->receive();
  return *err;
}

void Cleanup() {
  if (!isInitialized.exchange(false)) return;
  std::thread ended;
  {
    auto& state = comThread();
    std::lock_guard lock(state.mu);
    ended = std::move(state.thread);
  }
  if (ended.joinable()) ended.join();
  zx::log::Entry().Debug("[COM] COM library cleaned up");
}

}  // namespace zx::skyfold::storageapi
