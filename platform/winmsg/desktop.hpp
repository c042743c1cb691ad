#pragma once

// The desktop's windows that are not message windows of this process: Explorer's top-level
// windows and their children, with their class, owning process, program image and, for a
// top-level window, the location it shows. The window queries (GetAncestor, GetClassNameW) and
// the Shell windows collection read this table.
//
// The table lives in the file named by ZX_DESKTOP_FILE (else "desktop" under
// ZX_WINDOWS_STATE_DIR, when that is set), shared between processes: a change there raises
// EVENT_OBJECT_NAMECHANGE (OBJID_WINDOW) and EVENT_OBJECT_VALUECHANGE (OBJID_CLIENT) for the
// window in every other process that hooks them, as Explorer's own windows do when they move to
// another folder. Without either variable the table is this process's own, and a change raises
// the events here as coming from the window's owner.
//
// These functions are the test-driver side: Windows itself (a user in Explorer) would act here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platform/winmsg/winmsg.hpp"

namespace zx::platform::winmsg::desktop {

struct Window {
  std::uint64_t hwnd = 0;
  std::uint64_t parent = 0;  // 0 for a top-level window
  std::string className = "CabinetWClass";
  // The owner; 0 stands for Explorer's process, which is never the caller's.
  DWORD process = 0;
  // Top-level windows are shell windows of this program.
  std::string image = "C:\\Windows\\explorer.exe";
  std::string locationUrl;
  friend bool operator==(const Window&, const Window&) = default;
};

// Adds the window, or replaces the one with its handle (never 0).
Status Open(Window window);
Status Navigate(std::uint64_t hwnd, std::string locationUrl);
Status Close(std::uint64_t hwnd);
// In the order they were opened.
Result<std::vector<Window>> List();
std::optional<Window> Find(std::uint64_t hwnd);
// The shared file, when the table is shared.
std::optional<std::string> SharedFile();

inline HWND ToHwnd(std::uint64_t value) { return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(value)); }
inline std::uint64_t FromHwnd(HWND hwnd) { return reinterpret_cast<std::uintptr_t>(hwnd); }

namespace testing {
// Empties this process's own table (the shared file is left alone).
void ClearLocalDesktop();
}  // namespace testing

}  // namespace zx::platform::winmsg::desktop
