#include "navwatch/src/watcher/windows/win_event.hpp"

#include <string_view>

#include "navwatch/src/logging/log.hpp"
#include "navwatch/src/watcher/windows/ascii.hpp"
#include "navwatch/src/watcher/windows/windows_sync.hpp"
#include "platform/win32/wide.hpp"

namespace zx::navwatch::watcher::windows {
namespace {

namespace winmsg = platform::winmsg;

constexpr logging::Target kEventLog("navwatch::watcher::windows::win_event");
constexpr std::string_view kExplorerClass = "CabinetWClass";

bool IsExplorerRoot(winmsg::HWND root) {
  platform::win32::WCHAR name[256];
  int length = winmsg::GetClassNameW(root, name, 256);
  if (length <= 0) return false;
  std::u16string_view text(name, static_cast<std::size_t>(length));
  // A class name that is not well-formed UTF-16 is not Explorer's.
  if (!platform::win32::FromWide(text)) return false;
  return equals_ignoring_ascii_case(text, kExplorerClass);
}

}  // namespace

void win_event_callback(winmsg::HWINEVENTHOOK, winmsg::DWORD event, winmsg::HWND hwnd, std::int32_t id_object,
                        std::int32_t id_child, winmsg::DWORD, winmsg::DWORD) {
  if (hwnd == nullptr) return;
  winmsg::HWND root = winmsg::GetAncestor(hwnd, winmsg::GA_ROOT);
  if (root == nullptr || !IsExplorerRoot(root)) return;
  if (event != winmsg::EVENT_OBJECT_VALUECHANGE && event != winmsg::EVENT_OBJECT_NAMECHANGE) return;
  if (id_object != winmsg::OBJID_WINDOW && id_object != winmsg::OBJID_CLIENT) return;
  if (!request_location_check()) return;
  kEventLog.trace("Queueing Explorer location check",
                  {{"event", event},
                   {"hwnd", reinterpret_cast<std::uintptr_t>(hwnd)},
                   {"root_hwnd", reinterpret_cast<std::uintptr_t>(root)},
                   {"idobject", id_object},
                   {"idchild", id_child},
                   {"root_class", kExplorerClass}});
}

}  // namespace zx::navwatch::watcher::windows
