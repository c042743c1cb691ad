/*
 * Answers the console query from the terminal settings of descriptors 0 to 2. GetStdHandle encodes
 * a descriptor as a handle, and GetConsoleMode decodes it and asks tcgetattr, which fails for
 * pipes and files.
 */
#include "platform/win32/console.hpp"

#include <termios.h>
#include <unistd.h>

#include <cstdint>

#include "platform/win32/error.hpp"

namespace zx::platform::win32 {
namespace {

// Standard handles are small fixed values that stand for file descriptors 0-2; they never
// collide with the handles that CreateFileW gives, which are addresses.
HANDLE StdHandleOf(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd + 1) << 2); }

// Undoes StdHandleOf: 4, 8 and 12 give 0, 1 and 2. INVALID_HANDLE_VALUE is negative and null is 0,
// so both stop at the first test; 16 would be descriptor 3 and gives -1.
int FdOfStdHandle(HANDLE h) {
  auto v = reinterpret_cast<std::intptr_t>(h);
  if (v <= 0 || (v & 3) != 0) return -1;
  auto fd = static_cast<int>((v >> 2) - 1);
  return fd >= 0 && fd <= 2 ? fd : -1;
}

}  // namespace

HANDLE GetStdHandle(DWORD nStdHandle) {
  switch (nStdHandle) {
    case STD_INPUT_HANDLE: return StdHandleOf(STDIN_FILENO);
    case STD_OUTPUT_HANDLE: return StdHandleOf(STDOUT_FILENO);
    case STD_ERROR_HANDLE: return StdHandleOf(STDERR_FILENO);
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
  }
}

BOOL GetConsoleMode(HANDLE h, DWORD* mode) {
  int fd = FdOfStdHandle(h);
  termios t{};
  // On failure *mode is left as it was.
  if (fd < 0 || mode == nullptr || ::tcgetattr(fd, &t) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (fd == STDIN_FILENO) {
    DWORD m = 0;
    if (t.c_lflag & ISIG) m |= ENABLE_PROCESSED_INPUT;
    if (t.c_lflag & ICANON) m |= ENABLE_LINE_INPUT;
    if (t.c_lflag & ECHO) m |= ENABLE_ECHO_INPUT;
    *mode = m;
  } else {
    *mode = ENABLE_PROCESSED_OUTPUT | ENABLE_WRAP_AT_EOL_OUTPUT;
  }
  return TRUE;
}

}  // namespace zx::platform::win32
