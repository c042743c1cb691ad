#pragma once

// Thread message queues and message-only windows, as user32 keeps them: a thread gets its queue
// at its first message call, messages posted to a thread or to a window of it wait there in
// order, and the thread's loop takes them one at a time. Dispatching a message of a window runs
// the window's procedure on the thread that dispatches it.

#include <cstdint>

#include "platform/win32/types.hpp"

namespace zx::platform::winmsg {

using win32::BOOL;
using win32::DWORD;
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
struct HWND__;
using HWND = HWND__*;

inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

struct POINT {
  std::int32_t x, y;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

using WNDPROC = LRESULT (*)(HWND, UINT, WPARAM, LPARAM);

DWORD GetCurrentThreadId();

// Fails with ERROR_INVALID_THREAD_ID when the thread has no queue (it has made no message call).
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// Waits for the next message of the filter range (0, 0: any); 0 for WM_QUIT, -1 when it fails
// (testing::FailNextGetMessage), else nonzero.
BOOL GetMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax);
// The next message without waiting; FALSE when none is there.
BOOL PeekMessageW(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg);
// Keyboard messages only: nothing to translate here.
BOOL TranslateMessage(const MSG* msg);
// Runs the procedure of the message's window; a thread message (no window) goes nowhere.
LRESULT DispatchMessageW(const MSG* msg);
// Posts WM_QUIT with the exit code to the calling thread.
void PostQuitMessage(int exitCode);

// A message-only window of the calling thread.
HWND CreateMessageWindow(WNDPROC proc);
BOOL DestroyWindow(HWND hwnd);

// Window queries over the desktop's windows (desktop.hpp) and this process's message windows.
inline constexpr UINT GA_PARENT = 1;
inline constexpr UINT GA_ROOT = 2;
// The window's root (GA_ROOT: the top-level window it belongs to) or its parent; null for an
// unknown window.
HWND GetAncestor(HWND hwnd, UINT flags);
// Copies the class name, cut to the buffer and ended by a null, and answers its length without
// the null; 0 with ERROR_INVALID_WINDOW_HANDLE for an unknown window.
int GetClassNameW(HWND hwnd, win32::WCHAR* className, int maxCount);

// Window-event hooks. An out-of-context hook's procedure runs on the thread that set it, while
// that thread waits in GetMessageW (or looks with PeekMessageW), one queued event at a time.
struct HWINEVENTHOOK__;
using HWINEVENTHOOK = HWINEVENTHOOK__*;
using WINEVENTPROC = void (*)(HWINEVENTHOOK hook, DWORD event, HWND hwnd, std::int32_t idObject,
                              std::int32_t idChild, DWORD eventThread, DWORD eventTime);
inline constexpr DWORD EVENT_OBJECT_NAMECHANGE = 0x800C;
inline constexpr DWORD EVENT_OBJECT_VALUECHANGE = 0x800E;
inline constexpr std::int32_t OBJID_WINDOW = 0;
inline constexpr std::int32_t OBJID_CLIENT = -4;
inline constexpr std::int32_t CHILDID_SELF = 0;
inline constexpr UINT WINEVENT_OUTOFCONTEXT = 0x0000;
inline constexpr UINT WINEVENT_SKIPOWNTHREAD = 0x0001;
inline constexpr UINT WINEVENT_SKIPOWNPROCESS = 0x0002;
inline constexpr UINT WINEVENT_INCONTEXT = 0x0004;

// Events from eventMin to eventMax of the process (0: all) and thread (0: all); only
// out-of-context hooks exist here, so a module or WINEVENT_INCONTEXT gives null.
HWINEVENTHOOK SetWinEventHook(DWORD eventMin, DWORD eventMax, win32::HMODULE module, WINEVENTPROC proc,
                              DWORD idProcess, DWORD idThread, UINT flags);
BOOL UnhookWinEvent(HWINEVENTHOOK hook);
// Raises an event as this process and thread, as a program does for its own windows.
void NotifyWinEvent(DWORD event, HWND hwnd, std::int32_t idObject, std::int32_t idChild);

namespace testing {
// While set, SetWinEventHook answers null for a range that includes the event.
void FailWinEventHook(DWORD event, bool fail);
// The next GetMessageW of the thread (one waiting now included) answers -1 with the error.
void FailNextGetMessage(DWORD threadId, DWORD error);
// Hooks set and not yet removed, in this process.
int ActiveWinEventHooks();
}  // namespace testing

}  // namespace zx::platform::winmsg
