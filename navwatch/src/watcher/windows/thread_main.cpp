#include "navwatch/src/watcher/windows/thread_main.hpp"

#include <optional>
#include <vector>

#include "navwatch/src/logging/log.hpp"
#include "navwatch/src/watcher/windows/navigation.hpp"
#include "navwatch/src/watcher/windows/win_event.hpp"
#include "platform/com/com.hpp"
#include "platform/win32/error.hpp"

namespace zx::navwatch::watcher::windows {
namespace {

namespace com = platform::com;
namespace win32 = platform::win32;

constexpr logging::Target kThreadLog("navwatch::watcher::windows::thread_main");

std::vector<winmsg::HWINEVENTHOOK> InstallHooks() {
  std::vector<winmsg::HWINEVENTHOOK> hooks;
  const auto all_ones = reinterpret_cast<winmsg::HWINEVENTHOOK>(~std::uintptr_t{0});
  for (winmsg::DWORD event : kHookedEvents) {
    auto hook = winmsg::SetWinEventHook(event, event, nullptr, &win_event_callback, 0, 0,
                                        winmsg::WINEVENT_OUTOFCONTEXT | winmsg::WINEVENT_SKIPOWNPROCESS);
    if (hook != nullptr && hook != all_ones) hooks.push_back(hook);
  }
  return hooks;
}

// Undoes what the start has done so far (the thread's registration, COM) and reports why it
// failed.
void FailStart(StartReport& report, zx::Error error) {
  check_flags().sta_thread_id.store(0);
  report.set_value(std::unexpected(std::move(error)));
  com::CoUninitialize();
}

void RunMessageLoop(StateCell& state) {
  kThreadLog.info("Entering message loop");
  winmsg::MSG msg{};
  for (;;) {
    win32::BOOL got = winmsg::GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;
    if (got == -1) {
      // Ends the loop as WM_QUIT would, but loudly: without it the program would go on with no
      // watcher and never emit again.
      kThreadLog.error("watcher message loop failed", {{"error", system_error(win32::GetLastError())}});
      message_loop_failed().set(true);
      break;
    }
    if (msg.hwnd == nullptr && msg.message == kLocationCheckMessage) {
      handle_location_check_message(state);
      continue;
    }
    winmsg::TranslateMessage(&msg);
    winmsg::DispatchMessageW(&msg);
  }
}

void ShutDown(std::optional<StateCell>& state) {
  kThreadLog.debug("Exiting message loop");
  kThreadLog.debug("Shutting down watcher state");
  {
    auto guard = state->try_exclusive();
    std::vector<winmsg::HWINEVENTHOOK> hooks = std::move((*guard)->hooks);
    (*guard)->hooks.clear();
    kThreadLog.debug("Unhooking WinEvent hooks", {{"hook_count", hooks.size()}});
    for (auto hook : hooks) winmsg::UnhookWinEvent(hook);
    std::size_t tracked = (*guard)->windows.size();
    (*guard)->windows.clear();
    kThreadLog.debug("Cleared tracked windows", {{"tracked_window_count", tracked}});
  }
  kThreadLog.debug("Watcher state shutdown complete");
  state.reset();
}

}  // namespace

zx::Watched<bool>& message_loop_failed() {
  static auto* failed = new zx::Watched<bool>(false);
  return *failed;
}

void handle_location_check_message(StateCell& state) {
  auto& flags = check_flags();
  if (flags.shutting_down.load()) {
    flags.check_pending.store(false);
    return;
  }
  if (auto checked = run_location_check(state); !checked) {
    kThreadLog.warn("failed to sync explorer windows in message loop", {{"error", checked.error()}});
  }
  flags.check_pending.store(false);
  if (flags.check_rerun.exchange(false)) (void)request_location_check();
}

void sta_thread_main(StartReport report, zx::BroadcastSender<std::string> sender, bool to_stdout) {
  kThreadLog.info("STA thread starting");
  if (win32::HRESULT hr = com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED); win32::FAILED(hr)) {
    report.set_value(std::unexpected(com_error(hr).wrap_as("CoInitializeEx failed")));
    return;
  }
  kThreadLog.debug("COM initialized (apartment-threaded)");
  auto& flags = check_flags();
  std::uint32_t thread_id = winmsg::GetCurrentThreadId();
  flags.clear();
  flags.sta_thread_id.store(thread_id);
  kThreadLog.debug("STA thread ID registered", {{"thread_id", thread_id}});
  winmsg::MSG none{};
  winmsg::PeekMessageW(&none, nullptr, 0, 0, winmsg::PM_NOREMOVE);

  kThreadLog.debug("Creating ShellWindows COM object");
  auto shell_windows = create_shell_windows();
  if (!shell_windows) return FailStart(report, shell_windows.error());
  kThreadLog.debug("ShellWindows COM object created");

  std::optional<StateCell> state(std::in_place, WatcherState{{}, std::move(*shell_windows), {},
                                                             make_navigation_handler(std::move(sender), to_stdout)});
  if (auto checked = run_location_check(*state); !checked) {
    state.reset();
    return FailStart(report, checked.error().wrap_as("failed to enumerate shell windows"));
  }
  auto hooks = InstallHooks();
  if (hooks.empty()) {
    state.reset();
    return FailStart(report, zx::Error("failed to install any WinEvent hooks").wrap_as("failed to install WinEvent hooks"));
  }
  kThreadLog.debug("WinEvent hooks installed", {{"hook_count", hooks.size()}});
  (*state->try_exclusive())->hooks = std::move(hooks);
  kThreadLog.info("Watcher state initialized successfully");
  report.set_value(thread_id);

  RunMessageLoop(*state);
  ShutDown(state);
  flags.sta_thread_id.store(0);
  com::CoUninitialize();
  kThreadLog.debug("STA thread exiting");
}

}  // namespace zx::navwatch::watcher::windows
