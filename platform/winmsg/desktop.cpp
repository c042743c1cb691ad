#include "platform/winmsg/desktop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/fs/state_file.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "platform/winmsg/thread_queue.hpp"

namespace zx::platform::winmsg::desktop {
namespace {

using nlohmann::json;

// The events a shared file keeps for the processes that watch it; a watcher that falls further
// behind than this misses the oldest, as a flooded queue loses events on Windows too.
constexpr std::size_t kKeptEvents = 256;
constexpr auto kWatchInterval = std::chrono::milliseconds(20);

struct LocalTable {
  std::mutex mu;
  std::vector<Window> windows;
};

LocalTable& Local() {
  static auto* table = new LocalTable;
  return *table;
}

json ToJson(const Window& w) {
  return json{{"hwnd", w.hwnd},   {"parent", w.parent}, {"class", w.className},
              {"process", w.process}, {"image", w.image}, {"url", w.locationUrl}};
}

Window FromJson(const json& j) {
  return Window{j.value("hwnd", std::uint64_t{0}), j.value("parent", std::uint64_t{0}), j.value("class", ""),
                j.value("process", DWORD{0}), j.value("image", ""), j.value("url", "")};
}

struct SharedState {
  std::uint64_t seq = 0;
  std::vector<Window> windows;
  json events = json::array();
};

Result<SharedState> Load(const std::string& file) {
  auto text = fs::ReadStateFile(file);
  if (!text) return fail(text.error());
  SharedState state;
  if (text->empty()) return state;
  auto doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return fail("the desktop file " + file + " is not a desktop");
  state.seq = doc.value("seq", std::uint64_t{0});
  for (const auto& w : doc.value("windows", json::array())) state.windows.push_back(FromJson(w));
  state.events = doc.value("events", json::array());
  return state;
}

Status Store(const std::string& file, const SharedState& state) {
  json windows = json::array();
  for (const auto& w : state.windows) windows.push_back(ToJson(w));
  return fs::ReplaceStateFile(file, json{{"seq", state.seq}, {"windows", windows}, {"events", state.events}}.dump());
}

void RaiseChange(std::uint64_t hwnd, DWORD sourceProcess, DWORD sourceThread) {
  detail::RaiseWinEvent(EVENT_OBJECT_NAMECHANGE, ToHwnd(hwnd), OBJID_WINDOW, CHILDID_SELF, sourceProcess, sourceThread);
  detail::RaiseWinEvent(EVENT_OBJECT_VALUECHANGE, ToHwnd(hwnd), OBJID_CLIENT, CHILDID_SELF, sourceProcess, sourceThread);
}

// Applies `change` to the table (shared or local) and raises its events for the window.
template <class F>
Status Change(std::uint64_t hwnd, F&& change) {
  if (auto file = SharedFile()) {
    fs::StateFileLock lock(*file + ".lock", true);
    if (!lock.held()) return fail("cannot lock the desktop file " + *file);
    auto state = Load(*file);
    if (!state) return fail(state.error());
    if (auto s = change(state->windows); !s) return s;
    ++state->seq;
    state->events.push_back(json{{"seq", state->seq}, {"hwnd", hwnd}, {"source", detail::CurrentProcessId()},
                                 {"thread", GetCurrentThreadId()}});
    if (state->events.size() > kKeptEvents) state->events.erase(state->events.begin());
    return Store(*file, *state);
  }
  DWORD owner = 0;
  {
    auto& t = Local();
    std::lock_guard guard(t.mu);
    if (auto s = change(t.windows); !s) return s;
    for (const auto& w : t.windows) {
      if (w.hwnd == hwnd) owner = w.process;
    }
  }
  RaiseChange(hwnd, owner, 0);
  return {};
}

std::vector<Window>::iterator FindIn(std::vector<Window>& windows, std::uint64_t hwnd) {
  return std::find_if(windows.begin(), windows.end(), [&](const Window& w) { return w.hwnd == hwnd; });
}

Status Missing(std::uint64_t hwnd) { return fail(fmt::format("no window {} on the desktop", hwnd)); }

// Raises here the changes that other processes make to the shared file, while hooks are set.
struct FileWatch {
  std::mutex mu;
  bool running = false;
};

FileWatch& Watch() {
  static auto* watch = new FileWatch;
  return *watch;
}

std::uint64_t CurrentSeq(const std::string& file) {
  fs::StateFileLock lock(file + ".lock", false);
  auto state = Load(file);
  return state ? state->seq : 0;
}

void WatchLoop(std::string file, std::uint64_t seen) {
  for (;;) {
    std::this_thread::sleep_for(kWatchInterval);
    {
      auto& w = Watch();
      std::lock_guard guard(w.mu);
      if (detail::HookCount() == 0) {
        w.running = false;
        return;
      }
    }
    Result<SharedState> state = [&] {
      fs::StateFileLock lock(file + ".lock", false);
      return Load(file);
    }();
    if (!state || state->seq <= seen) continue;
    for (const auto& e : state->events) {
      if (e.value("seq", std::uint64_t{0}) <= seen) continue;
      DWORD source = e.value("source", DWORD{0});
      if (source == detail::CurrentProcessId()) continue;  // the changer's own process hears nothing
      RaiseChange(e.value("hwnd", std::uint64_t{0}), source, e.value("thread", DWORD{0}));
    }
    seen = state->seq;
  }
}

}  // namespace

std::optional<std::string> SharedFile() {
  if (const char* file = std::getenv("ZX_DESKTOP_FILE"); file != nullptr && *file != '\0') return std::string(file);
  if (const char* dir = std::getenv("ZX_WINDOWS_STATE_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/desktop";
  }
  return std::nullopt;
}

Status Open(Window window) {
  if (window.hwnd == 0) return fail("a window handle is never 0");
  std::uint64_t hwnd = window.hwnd;
  return Change(hwnd, [&](std::vector<Window>& windows) -> Status {
    if (auto it = FindIn(windows, hwnd); it != windows.end()) {
      *it = window;
    } else {
      windows.push_back(window);
    }
    return {};
  });
}

Status Navigate(std::uint64_t hwnd, std::string locationUrl) {
  return Change(hwnd, [&](std::vector<Window>& windows) -> Status {
    auto it = FindIn(windows, hwnd);
    if (it == windows.end()) return Missing(hwnd);
    it->locationUrl = locationUrl;
    return {};
  });
}

Status Close(std::uint64_t hwnd) {
  return Change(hwnd, [&](std::vector<Window>& windows) -> Status {
    auto it = FindIn(windows, hwnd);
    if (it == windows.end()) return Missing(hwnd);
    windows.erase(it);
    // Its children, and theirs, go with it.
    for (std::vector<std::uint64_t> gone{hwnd}; !gone.empty();) {
      std::uint64_t parent = gone.back();
      gone.pop_back();
      std::erase_if(windows, [&](const Window& w) {
        if (w.parent != parent) return false;
        gone.push_back(w.hwnd);
        return true;
      });
    }
    return {};
  });
}

Result<std::vector<Window>> List() {
  if (auto file = SharedFile()) {
    fs::StateFileLock lock(*file + ".lock", false);
    auto state = Load(*file);
    if (!state) return fail(state.error());
    return state->windows;
  }
  auto& t = Local();
  std::lock_guard guard(t.mu);
  return t.windows;
}

std::optional<Window> Find(std::uint64_t hwnd) {
  auto windows = List();
  if (!windows) return std::nullopt;
  for (auto& w : *windows) {
    if (w.hwnd == hwnd) return w;
  }
  return std::nullopt;
}

namespace testing {

void ClearLocalDesktop() {
  auto& t = Local();
  std::lock_guard guard(t.mu);
  t.windows.clear();
}

}  // namespace testing
}  // namespace zx::platform::winmsg::desktop

namespace zx::platform::winmsg {

namespace detail {

void WatchDesktopFile() {
  auto file = desktop::SharedFile();
  if (!file) return;
  auto& w = desktop::Watch();
  std::lock_guard guard(w.mu);
  if (w.running) return;
  w.running = true;
  std::thread(desktop::WatchLoop, *file, desktop::CurrentSeq(*file)).detach();
}

DWORD CurrentProcessId() { return static_cast<DWORD>(::getpid()); }

}  // namespace detail

HWND GetAncestor(HWND hwnd, UINT flags) {
  if (hwnd == nullptr) return nullptr;
  if (detail::MessageWindowThread(hwnd)) return hwnd;
  auto windows = desktop::List();
  if (!windows) return nullptr;
  auto find = [&](std::uint64_t h) -> const desktop::Window* {
    for (const auto& w : *windows) {
      if (w.hwnd == h) return &w;
    }
    return nullptr;
  };
  const desktop::Window* w = find(desktop::FromHwnd(hwnd));
  if (w == nullptr) return nullptr;
  if (flags == GA_PARENT) return desktop::ToHwnd(w->parent);
  // A chain longer than the table is a loop, which a window tree never has.
  for (std::size_t hops = 0; w->parent != 0 && hops <= windows->size(); ++hops) {
    const desktop::Window* up = find(w->parent);
    if (up == nullptr) break;
    w = up;
  }
  return desktop::ToHwnd(w->hwnd);
}

int GetClassNameW(HWND hwnd, win32::WCHAR* className, int maxCount) {
  std::u16string name;
  if (detail::MessageWindowThread(hwnd)) {
    name = u"Message";
  } else if (auto w = desktop::Find(desktop::FromHwnd(hwnd))) {
    name = win32::ToWide(w->className).value_or(u"");
  } else {
    win32::SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return 0;
  }
  if (className == nullptr || maxCount <= 0) return 0;
  std::size_t n = std::min(name.size(), static_cast<std::size_t>(maxCount - 1));
  std::copy_n(name.data(), n, className);
  className[n] = 0;
  return static_cast<int>(n);
}

}  // namespace zx::platform::winmsg
