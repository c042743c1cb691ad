#pragma once

// Explorer window tracking: the watcher's state, the coalesced requests for a location check,
// the check itself (enumerating the Shell's windows, reading each Explorer window's folder,
// bringing the table of tracked windows up to date) and the settle timer that re-checks windows
// that have not reported a folder yet.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "platform/com/com_ptr.hpp"
#include "platform/shell/shell_windows.hpp"
#include "platform/winmsg/winmsg.hpp"

namespace zx::navwatch::watcher::windows {

namespace winmsg = platform::winmsg;
using platform::com::ComPtr;
using platform::shell::IShellWindows;
using platform::shell::IWebBrowser2;

// A Windows file-system path, backslash-separated.
using Path = std::string;
// Called with each path to emit; shared with whoever keeps a reference for one call.
using NavigationHandler = std::shared_ptr<const std::function<void(Path)>>;

struct TrackedWindow {
  std::uint64_t window_key = 0;
  std::optional<Path> last_emitted_path;
  std::uint8_t retries_remaining = 0;
};

struct WindowSnapshot {
  std::optional<Path> path;
  std::uint64_t window_key = 0;
};

inline constexpr std::uint8_t kSettleRetries = 5;
inline constexpr auto kSettleDelay = std::chrono::milliseconds(250);
inline constexpr winmsg::UINT kLocationCheckMessage = winmsg::WM_APP + 1;

struct WatcherState {
  std::vector<winmsg::HWINEVENTHOOK> hooks;
  ComPtr<IShellWindows> shell_windows;
  std::unordered_map<std::uint64_t, TrackedWindow> windows;
  NavigationHandler navigation_handler;
};

// The watcher thread's state behind a guard that never waits: a step that finds it held in a
// conflicting mode gives up and asks for another check. Only a re-entrant call on the watcher
// thread can find it held, so the counts need no atomics.
class StateCell {
 public:
  explicit StateCell(WatcherState state) : state_(std::move(state)) {}

  class Shared {
   public:
    explicit Shared(StateCell& cell) : cell_(&cell) { ++cell_->readers_; }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
    ~Shared() { --cell_->readers_; }
    const WatcherState* operator->() const { return &cell_->state_; }

   private:
    StateCell* cell_;
  };

  class Exclusive {
   public:
    explicit Exclusive(StateCell& cell) : cell_(&cell) { cell_->writer_ = true; }
    Exclusive(const Exclusive&) = delete;
    Exclusive& operator=(const Exclusive&) = delete;
    ~Exclusive() { cell_->writer_ = false; }
    WatcherState* operator->() const { return &cell_->state_; }
    WatcherState& operator*() const { return cell_->state_; }

   private:
    StateCell* cell_;
  };

  bool held() const { return writer_ || readers_ > 0; }
  bool held_exclusively() const { return writer_; }
  // Empty when held exclusively.
  std::optional<Shared> try_shared() {
    if (writer_) return std::nullopt;
    return std::optional<Shared>(std::in_place, *this);
  }
  // Empty when held in any mode.
  std::optional<Exclusive> try_exclusive() {
    if (held()) return std::nullopt;
    return std::optional<Exclusive>(std::in_place, *this);
  }

 private:
  WatcherState state_;
  int readers_ = 0;
  bool writer_ = false;
};

// The process-wide check flags, shared by every thread.
struct CheckFlags {
  std::atomic<std::uint32_t> sta_thread_id{0};
  std::atomic<bool> check_pending{false};
  std::atomic<bool> check_rerun{false};
  std::atomic<bool> settle_timer_armed{false};
  std::atomic<bool> shutting_down{false};

  void clear() {
    check_pending = false;
    check_rerun = false;
    settle_timer_armed = false;
    shutting_down = false;
  }
};
CheckFlags& check_flags();

// Queues one location check on the watcher thread; true when a message was posted. Any thread.
bool request_location_check();
// The whole location check; the watcher thread only.
Status run_location_check(StateCell& state);
Result<ComPtr<IShellWindows>> create_shell_windows();
// One enumeration of the collection.
Result<std::vector<WindowSnapshot>> sync_explorer_windows(IShellWindows* shell_windows);
// The file-system path that the window shows, if any.
std::optional<Path> location_path(IWebBrowser2* browser);
void apply_window_snapshot(StateCell& state, std::vector<WindowSnapshot> snapshot);
// The body of a settle-timer thread armed for the watcher thread `armed_for`.
void settle_timer(std::chrono::milliseconds delay, std::uint32_t armed_for);

// A COM failure as an error cause.
zx::Error com_error(platform::win32::HRESULT hr);
// A Windows error code as an error cause.
zx::Error system_error(platform::win32::DWORD code);

namespace testing {
// The next settle timer's thread cannot be started.
void fail_next_timer_start();
}  // namespace testing

}  // namespace zx::navwatch::watcher::windows
