#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "platform/service/service.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/os_text.hpp"
#include "updater/src/context/store.hpp"
#include "updater/src/daemon/windows/run_loops.hpp"
#include "updater/src/daemon/windows/windows_log.hpp"

namespace zx::updater::daemon::windows {

namespace svc = platform::service;
using context::LogLevel;
using platform::win32::DWORD;

namespace {

std::string os_error(DWORD code) {
  auto text = platform::win32::FormatMessageW(code).value_or("unknown error");
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return context::os_text(text, code);
}

// The control handler's only way to the body. Unbounded, so a send never blocks; a stop that
// was queued before the sending end let go is still received. A stop also ends the body's
// `stopping` context, which cuts off the requests in flight, so that the body sees the stop
// within the service manager's wait.
struct StopQueue {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<DWORD> events;
  bool receiver_alive = true;
  std::optional<CancelFunc> cut;  // once the body's context exists
};

// The handler's context: its sending end, released after the stop control has been answered.
struct StopSender {
  std::mutex mutex;
  std::shared_ptr<StopQueue> queue;
};

// Ends the receiving side when the body returns, so a later stop is answered as unserved.
struct StopReceiver {
  std::shared_ptr<StopQueue> queue;
  ~StopReceiver() {
    std::lock_guard guard(queue->mutex);
    queue->receiver_alive = false;
    queue->events.clear();
  }
  bool wait_for_stop() const {
    std::unique_lock lock(queue->mutex);
    if (!queue->cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return !queue->events.empty(); })) return false;
    queue->events.pop_front();
    return true;
  }
};

ServiceSetup& service_setup() {
  static ServiceSetup setup;
  return setup;
}

svc::SERVICE_STATUS status_of(DWORD state, DWORD win32_exit = 0, DWORD specific_exit = 0) {
  svc::SERVICE_STATUS status;
  status.dwServiceType = svc::SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted = state == svc::SERVICE_RUNNING ? svc::SERVICE_ACCEPT_STOP : 0;
  status.dwWin32ExitCode = win32_exit;
  status.dwServiceSpecificExitCode = specific_exit;
  return status;
}

void report_stopped(svc::SERVICE_STATUS_HANDLE handle, DWORD win32_exit = 0, DWORD specific_exit = 0) {
  auto status = status_of(svc::SERVICE_STOPPED, win32_exit, specific_exit);
  if (!svc::SetServiceStatus(handle, &status)) {
    log(LogLevel::Error, fmt::format("failed to report the stopped status: {}", os_error(platform::win32::GetLastError())));
  }
}

// A body that cannot go on says so and reports itself stopped, so that the service does not
// stay shown as running with nothing behind it.
void end_failed(svc::SERVICE_STATUS_HANDLE handle, ServiceFailure why, const Error& error) {
  log(LogLevel::Error, fmt::format("service stopped on a failure: {}", error.message()));
  report_stopped(handle, svc::ERROR_SERVICE_SPECIFIC_ERROR, static_cast<DWORD>(why));
}

void service_loop(const context::UpdaterContext& ctx, const StopReceiver& stop, svc::SERVICE_STATUS_HANDLE handle) {
  Clock& clock = *service_setup().clock;
  log(LogLevel::Info, "Windows service loop starting...");
  auto last_check = clock.now();
  for (;;) {
    if (stop.wait_for_stop()) {
      log(LogLevel::Info, "Received stop signal");
      log(LogLevel::Info, "stopping service!");
      report_stopped(handle);
      return;
    }
    auto config = context::load_config(ctx);
    if (!config) return end_failed(handle, ServiceFailure::Preferences, config.error());
    if (!config->update) {
      log(LogLevel::Debug, "Auto-update disabled, continuing...");
      continue;
    }
    auto due = check_due(last_check, clock.now(), config->update->frequency);
    if (!due) {
      log(LogLevel::Error, fmt::format("system time error: {}", due.error().message()));
      continue;
    }
    if (!*due) continue;
    last_check = clock.now();
    auto checked = run_check(ctx, *config, LogLevel::Info, LogLevel::Error);
    if (!checked) return end_failed(handle, ServiceFailure::Subscriptions, checked.error());
  }
}

void service_entry(DWORD argc, platform::win32::LPWSTR* argv) {
  std::vector<std::string> arguments;
  for (DWORD i = 0; i < argc; ++i) arguments.push_back(platform::win32::FromWide(argv[i]).value_or(""));
  service_main(std::move(arguments));
}

}  // namespace

Status handle_run(const context::UpdaterContext& ctx, bool daemonize, std::string_view service_name,
                  ServiceSetup setup) {
  if (!daemonize) return fail(run_non_daemon(ctx, *setup.clock));
  service_setup() = std::move(setup);
  auto name = platform::win32::ToWide(service_name).value_or(u"");
  svc::SERVICE_TABLE_ENTRYW table[] = {{name.data(), service_entry}, {}};
  if (!svc::StartServiceCtrlDispatcherW(table)) return fail("IO error in winapi call");
  return {};
}

void service_main(std::vector<std::string> arguments) {
  std::string listed;
  for (const auto& a : arguments) listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", a);
  log(LogLevel::Debug, "[" + listed + "]");

  auto queue = std::make_shared<StopQueue>();
  StopReceiver stop{queue};
  if (arguments.empty()) {
    log(LogLevel::Error, "name not provided uin service entry arguments");
    return;
  }
  // The handler is registered before the context is built, so that a failure to build it can
  // still be reported as a stop.
  // Control calls may reach the handler for as long as the process lives, so its sending end
  // outlives the body.
  static StopSender sender;
  {
    std::lock_guard guard(sender.mutex);
    sender.queue = queue;
  }
  auto name = platform::win32::ToWide(arguments.front()).value_or(u"");
  svc::SERVICE_STATUS_HANDLE handle = svc::RegisterServiceCtrlHandlerExW(name.c_str(), service_control_handler, &sender);
  if (handle == nullptr) {
    log(LogLevel::Error, fmt::format("failed to register the service control handler: {}",
                                     os_error(platform::win32::GetLastError())));
    return;
  }
  auto ctx = service_setup().service_context ? service_setup().service_context()
                                             : Result<context::UpdaterContext>(fail("no service context"));
  if (!ctx) return end_failed(handle, ServiceFailure::Context, ctx.error());
  auto stopping = with_cancel(Context::background());
  ctx->stopping = stopping.ctx;
  {
    std::lock_guard guard(queue->mutex);
    queue->cut = stopping.cancel;
    if (!queue->events.empty()) stopping.cancel();
  }

  auto running = status_of(svc::SERVICE_RUNNING);
  if (!svc::SetServiceStatus(handle, &running)) {
    log(LogLevel::Error, fmt::format("failed to report the running status: {}", os_error(platform::win32::GetLastError())));
    return;
  }
  service_loop(*ctx, stop, handle);
}

DWORD service_control_handler(DWORD control, DWORD event_type, platform::win32::LPVOID, platform::win32::LPVOID context) {
  constexpr DWORD kHardwareProfileChange = 12, kPowerEvent = 13, kSessionChange = 14;
  constexpr DWORD kPreShutdown = 15, kTimeChange = 16, kTriggerEvent = 32, kShutdown = 5;
  bool known = (control >= 1 && control <= 10) || (control >= kHardwareProfileChange && control <= kTimeChange) ||
               control == kTriggerEvent;
  if (control == kHardwareProfileChange && (event_type < 0x17 || event_type > 0x19)) known = false;
  if (control == kPowerEvent && event_type != 0x4 && event_type != 0x7 && event_type != 0xA && event_type != 0x12 &&
      event_type != 0x8013) {
    known = false;
  }
  if (control == kSessionChange && (event_type < 1 || event_type > 11)) known = false;
  if (!known) return svc::ERROR_CALL_NOT_IMPLEMENTED;

  if (control == svc::SERVICE_CONTROL_STOP || control == kShutdown || control == kPreShutdown) {
    auto* sender = static_cast<StopSender*>(context);
    std::lock_guard guard(sender->mutex);
    bool sent = false;
    if (sender->queue) {
      std::lock_guard queue_guard(sender->queue->mutex);
      if (control == svc::SERVICE_CONTROL_STOP && sender->queue->receiver_alive) {
        sender->queue->events.push_back(control);
        sender->queue->cv.notify_all();
        if (sender->queue->cut) (*sender->queue->cut)(Error("the service is stopping"));
        sent = true;
      }
    }
    if (control == svc::SERVICE_CONTROL_STOP && !sent) log(LogLevel::Error, "failed to send stop event to main thread!");
    sender->queue.reset();
  }
  return svc::NO_ERROR;
}

}  // namespace zx::updater::daemon::windows
