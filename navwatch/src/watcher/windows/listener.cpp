#include "navwatch/src/watcher/windows/listener.hpp"

#include <pthread.h>

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "navwatch/src/logging/log.hpp"
#include "navwatch/src/watcher/windows/thread_main.hpp"
#include "navwatch/src/watcher/windows/windows_sync.hpp"
#include "platform/win32/error.hpp"

namespace zx::navwatch::watcher::windows {
namespace {

constexpr logging::Target kListenerLog("navwatch::watcher::windows::listener");

struct ListenerHandle {
  std::thread thread;
  std::uint32_t thread_id = 0;
  std::shared_ptr<std::atomic<bool>> faulted;
};

// The slot and its mutex; a thread that fails while holding the mutex poisons it for good.
struct ListenerSlot {
  std::mutex mu;
  bool poisoned = false;
  std::optional<ListenerHandle> handle;
};

ListenerSlot& Slot() {
  static auto* slot = new ListenerSlot;
  return *slot;
}

// Holds the slot's mutex; leaving by an exception poisons it.
class SlotLock {
 public:
  SlotLock() : lock_(Slot().mu), exceptions_(std::uncaught_exceptions()) {}
  SlotLock(const SlotLock&) = delete;
  SlotLock& operator=(const SlotLock&) = delete;
  ~SlotLock() {
    if (std::uncaught_exceptions() > exceptions_) Slot().poisoned = true;
  }
  bool poisoned() const { return Slot().poisoned; }

 private:
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

const zx::Error kPoisoned("watcher state lock poisoned");

}  // namespace

zx::Watched<bool>& watcher_loop_failed() { return message_loop_failed(); }

Status start_listener(zx::BroadcastSender<std::string> sender, bool to_stdout) {
  kListenerLog.info("Starting Navwatch");
  SlotLock lock;
  if (lock.poisoned()) return fail(kPoisoned);
  auto& slot = Slot();
  if (slot.handle) return fail("Navwatch is already running");
  check_flags().clear();
  message_loop_failed().set(false);

  StartReport report;
  auto reported = report.get_future();
  auto faulted = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  try {
    thread = std::thread([report = std::move(report), sender = std::move(sender), to_stdout, faulted]() mutable {
      pthread_setname_np(pthread_self(), "navwatch");
      try {
        sta_thread_main(std::move(report), std::move(sender), to_stdout);
      } catch (...) {
        // A fault ends the watcher thread only; stop reports it.
        faulted->store(true);
      }
    });
  } catch (const std::system_error& e) {
    return fail(zx::Error(e.what()).wrap_as("failed to spawn watcher thread"));
  }

  std::optional<Result<std::uint32_t>> outcome;
  try {
    outcome = reported.get();
  } catch (const std::future_error&) {
    // The thread ended without a word.
    thread.detach();
    return fail("watcher thread did not initialize");
  }
  if (*outcome) {
    kListenerLog.info("Navwatch started successfully", {{"thread_id", **outcome}});
    slot.handle = ListenerHandle{std::move(thread), **outcome, faulted};
    return {};
  }
  thread.join();
  return fail(outcome->error());
}

Status stop_listener() {
  kListenerLog.debug("Stopping Navwatch");
  SlotLock lock;
  if (lock.poisoned()) return fail(kPoisoned);
  std::optional<ListenerHandle> handle = std::exchange(Slot().handle, std::nullopt);
  if (!handle) {
    kListenerLog.debug("Navwatch was not running");
    return {};
  }
  check_flags().shutting_down.store(true);
  kListenerLog.debug("Posting quit message to STA thread", {{"thread_id", handle->thread_id}});
  if (winmsg::PostThreadMessageW(handle->thread_id, winmsg::WM_QUIT, 0, 0) == platform::win32::FALSE) {
    auto cause = system_error(platform::win32::GetLastError());
    handle->thread.detach();
    return fail(cause.wrap_as("failed to post quit message"));
  }
  handle->thread.join();
  if (handle->faulted->load()) return fail("watcher thread panicked");
  kListenerLog.debug("Navwatch stopped");
  return {};
}

namespace testing {

void fault_while_holding_slot() {
  try {
    SlotLock lock;
    throw std::runtime_error("fault while holding the listener slot");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace testing
}  // namespace zx::navwatch::watcher::windows
