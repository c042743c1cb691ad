#include "navwatch/src/main/startup.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/build_info/build_info.hpp"
#include "common/error_report.hpp"
#include "common/panic.hpp"
#include "common/watched.hpp"
#include "navwatch/src/logging/log.hpp"
#include "navwatch/src/main/json_log.hpp"
#include "navwatch/src/main/log_files.hpp"
#include "navwatch/src/main/panic_hook.hpp"
#include "navwatch/src/main/settings.hpp"
#include "navwatch/src/watcher/windows/listener.hpp"
#include "navwatch/src/watcher/windows/windows_sync.hpp"
#include "navwatch/src/websocket/server.hpp"
#include "platform/win32/error.hpp"
#include "platform/winmsg/console_ctrl.hpp"

namespace zx::navwatch::main {
namespace {

constexpr logging::Target kLog("navwatch");
namespace watcher = zx::navwatch::watcher::windows;

// Set by the console's Ctrl+C handler, which may run at any moment on a thread of its own.
Watched<bool>& ctrl_c_pressed() {
  static auto* pressed = new Watched<bool>(false);
  return *pressed;
}

platform::win32::BOOL on_console_event(platform::win32::DWORD type) {
  if (type != platform::winmsg::CTRL_C_EVENT) return 0;
  ctrl_c_pressed().set(true);
  return 1;
}

enum class WaitEnd { ctrl_c, watcher_failed };

// Waits for Ctrl+C, or for the watcher's loop to fail, whichever comes first.
Result<WaitEnd> wait_for_stop() {
  if (!platform::winmsg::SetConsoleCtrlHandler(on_console_event, 1)) {
    return fail(watcher::system_error(platform::win32::GetLastError()).wrap_as("failed to listen for Ctrl+C"));
  }
  struct Wake {
    std::mutex mu;
    std::condition_variable cv;
    bool poked = false;
  };
  auto wake = std::make_shared<Wake>();
  auto poke = [wake] {
    {
      std::lock_guard lock(wake->mu);
      wake->poked = true;
    }
    wake->cv.notify_all();
  };
  auto& pressed = ctrl_c_pressed();
  auto& failed = watcher::watcher_loop_failed();
  const auto w1 = pressed.add_waker(poke);
  const auto w2 = failed.add_waker(poke);
  WaitEnd end;
  while (true) {
    if (pressed.get()) {
      end = WaitEnd::ctrl_c;
      break;
    }
    if (failed.get()) {
      end = WaitEnd::watcher_failed;
      break;
    }
    std::unique_lock lock(wake->mu);
    wake->cv.wait(lock, [&] { return wake->poked; });
    wake->poked = false;
  }
  pressed.remove_waker(w1);
  failed.remove_waker(w2);
  return end;
}

// The task that runs the accept loop: its outcome is known once it has ended.
class ServerTask {
 public:
  ServerTask(websocket::Listener listener, websocket::PathSender sender,
             std::shared_ptr<websocket::ShutdownSignal> shutdown) {
    auto done = std::make_shared<std::promise<std::optional<std::string>>>();
    outcome_ = done->get_future();
    thread_ = std::thread([done, l = std::move(listener), sender = std::move(sender), shutdown]() mutable {
      done->set_value(run_task([&] { websocket::accept_loop(std::move(l), std::move(sender), std::move(shutdown)); }));
    });
  }
  ~ServerTask() {
    if (thread_.joinable()) thread_.detach();  // the process ends right after an early error
  }

  // Waits, without a limit, for the task to end: its panic message when it panicked.
  std::optional<std::string> join() {
    thread_.join();
    return outcome_.get();
  }
  static constexpr int kId = 1;

 private:
  std::future<std::optional<std::string>> outcome_;
  std::thread thread_;
};

void print_ready_line(const std::string& url) {
  const std::string line = "READY_WS_URL:" + url + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status navwatch_main(std::span<const std::string> args) {
  auto parsed = parse_args(args);
  if (!parsed) return fail(parsed.error());
  if (parsed->help || parsed->version) {
    const std::string text = parsed->help ? std::string(kUsage)
                                          : build_info::VersionText("navwatch", build_info::ProductVersion(),
                                                                    build_info::Commit()) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return {};
  }
  const bool to_stdout = parsed->to_stdout;
  auto mode = read_mode();
  if (!mode) return fail(mode.error());
  auto port = read_port_override(*mode);
  if (!port) return fail(port.error());
  auto dir = logs_dir();
  if (!dir) return fail(dir.error());
  auto panic_log = install_panic_hook(*dir);
  if (!panic_log) return fail(panic_log.error());
  auto log_file = init_logging(*dir, to_stdout);
  if (!log_file) return fail(log_file.error());
  kLog.info("Logging initialized", {{"log_file", *log_file}, {"stderr_file", *panic_log}});

  // No receiver is kept: a path sent while no client is subscribed is dropped.
  websocket::PathSender sender(256);
  if (auto started = watcher::start_listener(sender, to_stdout); !started) return fail(started.error());
  auto listener = websocket::bind_websocket_server(*port);
  if (!listener) return fail(listener.error());
  const std::string address = listener->local_address();
  const std::string url = "ws://" + address;
  auto shutdown = std::make_shared<websocket::ShutdownSignal>(false);
  ServerTask server(std::move(*listener), std::move(sender), shutdown);
  if (to_stdout) print_ready_line(url);
  kLog.info("WebSocket subscription server started (localhost-only)",
            {{"mode", mode_name(*mode)}, {"address", address}, {"url", url}, {"event", "explorer_navigation"}});
  kLog.info("Watching Explorer folder navigation; press Ctrl+C to stop");

  auto ended = wait_for_stop();
  if (!ended) return fail(ended.error());
  if (*ended == WaitEnd::ctrl_c) kLog.info("Received shutdown signal");
  shutdown->set(true);
  if (auto panicked = server.join()) {
    kLog.error("WebSocket server task join failed",
               {{"error", fmt::format("task {} panicked with message {}", ServerTask::kId, *panicked)}});
  }
  if (auto stopped = watcher::stop_listener(); !stopped) return fail(stopped.error());
  if (*ended == WaitEnd::watcher_failed) return fail("watcher message loop failed");
  kLog.info("Shutdown complete");
  return {};
}

int run_runtime(std::span<const std::string> args) {
  Status result;
  try {
    result = navwatch_main(args);
  } catch (const std::system_error& e) {
    // A thread of the server or of the watcher could not be made.
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  if (result) return 0;
  const char* backtrace = std::getenv("NAVWATCH_BACKTRACE");
  const std::string report =
      error_exit_report(result.error(), backtrace != nullptr && std::string_view(backtrace) == "full");
  std::fprintf(stderr, "%s\n", report.c_str());
  std::fflush(stderr);
  return 1;
}

}  // namespace zx::navwatch::main
