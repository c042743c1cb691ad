#include "navwatch/src/watcher/windows/navigation.hpp"

#include <cstdio>
#include <vector>

#include "navwatch/src/logging/log.hpp"
#include "navwatch/src/watcher/windows/ascii.hpp"

namespace zx::navwatch::watcher::windows {
namespace {

constexpr logging::Target kNavigationLog("navwatch::watcher::windows::navigation");
constexpr logging::Target kProgramLog("navwatch");

struct Components {
  std::size_t leading_separators = 0;  // 0 relative, 1 rooted, 2 or more a share
  std::vector<std::string_view> parts;
};

Components Split(std::string_view path) {
  Components c;
  while (c.leading_separators < path.size() && (path[c.leading_separators] == '\\' || path[c.leading_separators] == '/')) {
    ++c.leading_separators;
  }
  c.leading_separators = std::min<std::size_t>(c.leading_separators, 2);
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\' && path[i] != '/') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || (part == "." && !c.parts.empty())) continue;
    c.parts.push_back(part);
  }
  return c;
}

bool IsDrive(std::string_view part) {
  return part.size() == 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

}  // namespace

bool same_windows_path(std::string_view a, std::string_view b) {
  Components x = Split(a), y = Split(b);
  if (x.leading_separators != y.leading_separators || x.parts.size() != y.parts.size()) return false;
  for (std::size_t i = 0; i < x.parts.size(); ++i) {
    bool drive = i == 0 && x.leading_separators == 0 && IsDrive(x.parts[0]) && IsDrive(y.parts[0]);
    if (drive ? !equals_ignoring_ascii_case(x.parts[0], y.parts[0]) : x.parts[i] != y.parts[i]) return false;
  }
  return true;
}

void check_navigation(StateCell& state, std::uint64_t window_key, Path path) {
  NavigationHandler handler;
  {
    auto guard = state.try_exclusive();
    if (!guard) {
      kNavigationLog.trace("State borrowed, queueing location check", {{"window_key", window_key}});
      request_location_check();
      return;
    }
    auto it = (*guard)->windows.find(window_key);
    if (it == (*guard)->windows.end()) {
      kNavigationLog.trace("Window not found, skipping emit", {{"window_key", window_key}});
      return;
    }
    TrackedWindow& window = it->second;
    if (window.last_emitted_path && same_windows_path(*window.last_emitted_path, path)) {
      kNavigationLog.trace("Path unchanged, skipping emit", {{"window_key", window_key}, {"path", path}});
      return;
    }
    kNavigationLog.debug("Emitting navigation event", {{"window_key", window_key}, {"path", path}});
    window.last_emitted_path = path;
    window.retries_remaining = 0;
    handler = (*guard)->navigation_handler;
  }
  // Outside the guard: whatever the handler does cannot collide with the table.
  if (handler && *handler) (*handler)(std::move(path));
}

void emit_navigation(zx::BroadcastSender<std::string>& sender, bool to_stdout, const Path& path) {
  std::initializer_list<logging::Field> fields{{"event", "explorer_navigation"}, {"path", path}};
  if (to_stdout) {
    std::string line = "NAV:" + path + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    kProgramLog.debug("Explorer navigated", fields);
  } else {
    kProgramLog.info("Explorer navigated", fields);
  }
  // Nobody subscribed: the path is dropped, as no client is there to hear it.
  sender.send(path);
}

NavigationHandler make_navigation_handler(zx::BroadcastSender<std::string> sender, bool to_stdout) {
  auto shared = std::make_shared<zx::BroadcastSender<std::string>>(std::move(sender));
  return std::make_shared<const std::function<void(Path)>>(
      [shared, to_stdout](Path path) { emit_navigation(*shared, to_stdout, path); });
}

}  // namespace zx::navwatch::watcher::windows
