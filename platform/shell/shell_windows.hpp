#pragma once

// The Shell's windows collection (CLSID_ShellWindows), as shell32 serves it in the caller's
// process: one entry per top-level window of the desktop (platform/winmsg/desktop.hpp), each an
// automation object of the window with its program image, handle and location. The interfaces
// carry only the members that callers here use, in their own order.

#include <cstdint>

#include "platform/com/automation.hpp"
#include "platform/com/unknown.hpp"

namespace zx::platform::shell {

using com::BSTR;
using win32::HRESULT;
using win32::LONG;
using SHANDLE_PTR = std::intptr_t;

inline constexpr com::CLSID CLSID_ShellWindows{0x9BA05972, 0xF6A8, 0x11CF, {0xA4, 0x42, 0x00, 0xA0, 0xC9, 0x0A, 0x8F, 0x39}};
inline constexpr com::IID IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr com::IID IID_IShellWindows{0x85CB6900, 0x4D95, 0x11CF, {0x96, 0x0C, 0x00, 0x80, 0xC7, 0xF4, 0xEE, 0x85}};
inline constexpr com::IID IID_IWebBrowser2{0xD30C1661, 0xCDAF, 0x11D0, {0x8A, 0x3E, 0x00, 0xC0, 0x4F, 0xC9, 0xE2, 0x6E}};

// Automation's late binding is not served: callers reach the typed interfaces by QueryInterface.
class IDispatch : public com::IUnknown {
 protected:
  ~IDispatch() = default;
};

class IShellWindows : public IDispatch {
 public:
  virtual HRESULT get_Count(LONG* count) = 0;
  // S_FALSE with null for an index past the end.
  virtual HRESULT Item(com::VARIANT index, IDispatch** folder) = 0;

 protected:
  ~IShellWindows() = default;
};

class IWebBrowser2 : public IDispatch {
 public:
  // The full path of the window's program image.
  virtual HRESULT get_FullName(BSTR* fullName) = 0;
  virtual HRESULT get_HWND(SHANDLE_PTR* hwnd) = 0;
  virtual HRESULT get_LocationURL(BSTR* url) = 0;

 protected:
  ~IWebBrowser2() = default;
};

namespace testing {

enum class ShellWindowsCall { Count, Item, QueryWebBrowser, FullName, Hwnd, LocationUrl };
// The next `times` calls (-1: every call) answer `hr`; S_OK clears the switch. A creation fault
// is com::testing::FailCreateInstance with CLSID_ShellWindows.
void FailShellWindows(ShellWindowsCall call, HRESULT hr, int times = -1);
void ClearShellWindowsFaults();
// Collection objects created so far, and those still alive.
long CreatedShellWindows();
long LiveShellWindows();

}  // namespace testing
}  // namespace zx::platform::shell
