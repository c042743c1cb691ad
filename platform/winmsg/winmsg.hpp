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
// Waits for the next message of the filter range (0, 0: any); 0 for WM_QUIT, else nonzero.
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

}  // namespace zx::platform::winmsg
