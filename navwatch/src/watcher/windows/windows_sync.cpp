#include "navwatch/src/watcher/windows/windows_sync.hpp"

#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/url/url.hpp"
#include "navwatch/src/logging/log.hpp"
#include "navwatch/src/watcher/windows/ascii.hpp"
#include "navwatch/src/watcher/windows/navigation.hpp"
#include "platform/com/com.hpp"
#include "platform/com/create_instance.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::navwatch::watcher::windows {
namespace {

namespace com = platform::com;
namespace shell = platform::shell;
namespace win32 = platform::win32;

constexpr logging::Target kSyncLog("navwatch::watcher::windows::windows_sync");

std::atomic<bool> timer_start_fails{false};

// The text of a BSTR that a call handed over; the string is freed.
std::optional<std::string> TakeText(com::BSTR text) {
  if (text == nullptr) return std::string();
  auto out = win32::FromWide(std::u16string_view(text, com::SysStringLen(text)));
  com::SysFreeString(text);
  return out;
}

// The last element of a Windows path (either separator), if it has one.
std::optional<std::string_view> LastComponent(std::string_view path) {
  auto cut = path.find_last_of("\\/");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.empty()) return std::nullopt;
  return last;
}

bool IsExplorerImage(std::string_view full_name) {
  auto last = LastComponent(full_name);
  return last && equals_ignoring_ascii_case(*last, "explorer.exe");
}

void StartSettleTimer(std::uint32_t armed_for) {
  if (timer_start_fails.exchange(false)) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  std::thread(settle_timer, std::chrono::milliseconds(kSettleDelay), armed_for).detach();
}

// Arms the one settle timer and charges a retry to each listed window, or leaves it to the timer
// that is already armed.
void ScheduleSettleRetries(StateCell& state, const std::vector<std::uint64_t>& retry) {
  auto& flags = check_flags();
  std::uint32_t thread = flags.sta_thread_id.load();
  if (retry.empty() || thread == 0 || flags.shutting_down.load()) return;
  bool expected = false;
  if (!flags.settle_timer_armed.compare_exchange_strong(expected, true)) return;
  try {
    StartSettleTimer(thread);
  } catch (const std::system_error&) {
    // No timer runs, so none may seem armed; the windows keep their retries for the next check.
    flags.settle_timer_armed = false;
    return;
  }
  auto guard = state.try_exclusive();
  if (!guard) {
    kSyncLog.trace("State busy while recording initial path retry, queueing retry");
    request_location_check();
    return;
  }
  for (std::uint64_t key : retry) {
    auto it = (*guard)->windows.find(key);
    if (it == (*guard)->windows.end() || it->second.last_emitted_path || it->second.retries_remaining == 0) continue;
    --it->second.retries_remaining;
    kSyncLog.debug("Explorer window has not reported a file path yet; scheduled settle retry",
               {{"window_key", key}, {"retries_remaining", it->second.retries_remaining}});
  }
}

}  // namespace

CheckFlags& check_flags() {
  // Never destroyed: detached settle timers may still read the flags while the process exits.
  static auto* flags = new CheckFlags;
  return *flags;
}

zx::Error com_error(win32::HRESULT hr) {
  return zx::Error("HRESULT " + com::HResultText(hr));
}

zx::Error system_error(win32::DWORD code) {
  auto text = win32::FormatMessageW(code);
  return zx::Error(fmt::format("{} (os error {})", text.value_or("Windows error"), code));
}

bool request_location_check() {
  auto& flags = check_flags();
  std::uint32_t thread = flags.sta_thread_id.load();
  if (thread == 0 || flags.shutting_down.load()) return false;
  bool expected = false;
  if (!flags.check_pending.compare_exchange_strong(expected, true)) {
    flags.check_rerun.store(true);
    return false;
  }
  if (winmsg::PostThreadMessageW(thread, kLocationCheckMessage, 0, 0) == win32::FALSE) {
    flags.check_pending.store(false);
    return false;
  }
  return true;
}

Result<ComPtr<IShellWindows>> create_shell_windows() {
  ComPtr<IShellWindows> windows;
  win32::HRESULT hr =
      com::CoCreateInstance(&shell::CLSID_ShellWindows, nullptr, com::CLSCTX_ALL, &shell::IID_IShellWindows, windows.put_void());
  if (win32::FAILED(hr) || !windows) {
    return fail(com_error(win32::FAILED(hr) ? hr : com::E_POINTER).wrap_as("failed to create ShellWindows COM object"));
  }
  return windows;
}

std::optional<Path> location_path(IWebBrowser2* browser) {
  com::BSTR url = nullptr;
  if (win32::FAILED(browser->get_LocationURL(&url))) return std::nullopt;
  auto text = TakeText(url);
  if (!text || text->empty()) return std::nullopt;
  return url::windows_path_from_file_url(*text);
}

Result<std::vector<WindowSnapshot>> sync_explorer_windows(IShellWindows* shell_windows) {
  win32::LONG count = 0;
  if (win32::HRESULT hr = shell_windows->get_Count(&count); win32::FAILED(hr)) {
    return fail(com_error(hr).wrap_as("IShellWindows::Count failed"));
  }
  kSyncLog.trace("Syncing Explorer windows", {{"count", count}});
  std::vector<WindowSnapshot> snapshot;
  int item_errors = 0, cast_errors = 0, hwnd_errors = 0, zero_hwnd_entries = 0, skipped = 0;
  for (win32::LONG index = 0; index < count; ++index) {
    com::VARIANT which;
    which.vt = com::VT_I4;
    which.lVal = index;
    ComPtr<shell::IDispatch> item;
    if (win32::FAILED(shell_windows->Item(which, item.put())) || !item) {
      ++item_errors;
      continue;
    }
    ComPtr<IWebBrowser2> browser;
    if (win32::FAILED(item->QueryInterface(&shell::IID_IWebBrowser2, browser.put_void())) || !browser) {
      ++cast_errors;
      continue;
    }
    com::BSTR full_name = nullptr;
    if (win32::FAILED(browser->get_FullName(&full_name))) {
      ++skipped;
      continue;
    }
    auto image = TakeText(full_name);
    if (!image || !IsExplorerImage(*image)) {
      ++skipped;
      continue;
    }
    shell::SHANDLE_PTR hwnd = 0;
    if (win32::FAILED(browser->get_HWND(&hwnd))) {
      ++hwnd_errors;
      continue;
    }
    if (hwnd == 0) {
      ++zero_hwnd_entries;
      continue;
    }
    snapshot.push_back(WindowSnapshot{location_path(browser.get()), static_cast<std::uint64_t>(hwnd)});
  }
  if (count > 0 && snapshot.empty() && skipped == 0 && item_errors + cast_errors + hwnd_errors + zero_hwnd_entries > 0) {
    return fail(fmt::format("IShellWindows enumeration returned {} entries but no usable windows (item_errors={}, "
                            "cast_errors={}, hwnd_errors={}, zero_hwnd_entries={})",
                            count, item_errors, cast_errors, hwnd_errors, zero_hwnd_entries));
  }
  return snapshot;
}

Status run_location_check(StateCell& state) {
  if (state.held_exclusively()) {
    kSyncLog.trace("State busy while starting sync, queueing retry");
    request_location_check();
    return {};
  }
  ComPtr<IShellWindows> shell_windows = [&] {
    auto shared = state.try_shared();
    return (*shared)->shell_windows;
  }();
  auto snapshot = sync_explorer_windows(shell_windows.get());
  if (!snapshot) {
    zx::Error enumeration = snapshot.error();
    kSyncLog.warn("ShellWindows enumeration failed; recreating COM object", {{"error", enumeration}});
    auto fresh = create_shell_windows();
    if (!fresh) {
      return fail(fresh.error().wrap_as("failed to recreate ShellWindows COM object after enumeration failure: " +
                                        logging::error_text(enumeration)));
    }
    auto guard = state.try_exclusive();
    if (!guard) {
      kSyncLog.trace("State busy while refreshing ShellWindows COM object, queueing retry");
      request_location_check();
      return {};
    }
    (*guard)->shell_windows = *fresh;
    guard.reset();
    kSyncLog.debug("ShellWindows COM object recreated successfully");
    snapshot = sync_explorer_windows(fresh->get());
    if (!snapshot) return fail(snapshot.error().wrap_as("failed to enumerate shell windows after refreshing ShellWindows COM object"));
  }
  apply_window_snapshot(state, std::move(*snapshot));
  return {};
}

void apply_window_snapshot(StateCell& state, std::vector<WindowSnapshot> snapshot) {
  std::set<std::uint64_t> keys;
  for (const auto& entry : snapshot) keys.insert(entry.window_key);
  {
    auto guard = state.try_exclusive();
    if (!guard) {
      kSyncLog.trace("State busy while applying snapshot, deferring sync");
      request_location_check();
      return;
    }
    auto& windows = (*guard)->windows;
    std::vector<std::uint64_t> stale;
    for (const auto& [key, tracked] : windows) {
      if (!keys.contains(key)) stale.push_back(key);
    }
    for (std::uint64_t key : stale) kSyncLog.debug("Removing stale window", {{"window_key", key}});
    for (std::uint64_t key : stale) windows.erase(key);
    for (const auto& entry : snapshot) {
      if (windows.contains(entry.window_key)) continue;
      kSyncLog.debug("Tracking Explorer window", {{"window_key", entry.window_key}});
      windows.emplace(entry.window_key, TrackedWindow{entry.window_key, std::nullopt, kSettleRetries});
    }
  }
  std::vector<std::uint64_t> retry;
  for (auto& entry : snapshot) {
    if (entry.path) {
      check_navigation(state, entry.window_key, *entry.path);
      continue;
    }
    auto guard = state.try_exclusive();
    if (!guard) {
      kSyncLog.trace("State busy while recording missing file path, queueing retry", {{"window_key", entry.window_key}});
      request_location_check();
      continue;
    }
    auto it = (*guard)->windows.find(entry.window_key);
    if (it == (*guard)->windows.end()) {
      kSyncLog.trace("Window not found while recording missing file path", {{"window_key", entry.window_key}});
    } else if (!it->second.last_emitted_path) {
      if (it->second.retries_remaining > 0) retry.push_back(entry.window_key);
    } else {
      kSyncLog.debug("Explorer window left the file namespace; clearing last emitted path", {{"window_key", entry.window_key}});
      it->second.last_emitted_path.reset();
      it->second.retries_remaining = 0;
    }
  }
  ScheduleSettleRetries(state, retry);
}

void settle_timer(std::chrono::milliseconds delay, std::uint32_t armed_for) {
  std::this_thread::sleep_for(delay);
  auto& flags = check_flags();
  flags.settle_timer_armed.store(false);
  if (flags.sta_thread_id.load() != armed_for || flags.shutting_down.load()) return;
  request_location_check();
}

namespace testing {

void fail_next_timer_start() { timer_start_fails.store(true); }

}  // namespace testing
}  // namespace zx::navwatch::watcher::windows
