#include "platform/winmsg/console_ctrl.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/error.hpp"

namespace zx::platform::winmsg {
namespace {

struct Console {
  std::mutex mu;
  std::vector<PHANDLER_ROUTINE> handlers;
  int faults = 0;
  DWORD fault_code = 0;
  bool hooked = false;
};

Console& TheConsole() {
  static auto* console = new Console;
  return *console;
}

// Written by the signal handler, read by the dispatching thread: a pipe is what a handler may
// touch.
int g_wake[2] = {-1, -1};

void on_sigint(int) {
  const char b = 0;
  const int saved = errno;
  (void)!::write(g_wake[1], &b, 1);
  errno = saved;
}

void dispatch() {
  char b;
  while (true) {
    ssize_t n = ::read(g_wake[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::vector<PHANDLER_ROUTINE> handlers;
    {
      std::lock_guard lock(TheConsole().mu);
      handlers = TheConsole().handlers;
    }
    bool handled = false;
    for (auto it = handlers.rbegin(); it != handlers.rend() && !handled; ++it) handled = (*it)(CTRL_C_EVENT) != 0;
    if (!handled) {
      ::signal(SIGINT, SIG_DFL);
      ::raise(SIGINT);
    }
  }
}

// Under the console's lock, at the first registration.
bool hook_sigint(Console& c) {
  if (c.hooked) return true;
  if (::pipe2(g_wake, O_CLOEXEC) != 0) return false;
  struct sigaction sa {};
  sa.sa_handler = on_sigint;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &sa, nullptr) != 0) return false;
  std::thread(dispatch).detach();
  c.hooked = true;
  return true;
}

}  // namespace

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add) {
  auto& c = TheConsole();
  std::lock_guard lock(c.mu);
  if (handler == nullptr) {
    win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (c.faults > 0) {
    --c.faults;
    win32::SetLastError(c.fault_code);
    return 0;
  }
  if (!add) {
    auto it = std::find(c.handlers.rbegin(), c.handlers.rend(), handler);
    if (it == c.handlers.rend()) {
      win32::SetLastError(win32::ERROR_INVALID_PARAMETER);
      return 0;
    }
    c.handlers.erase(std::next(it).base());
    return 1;
  }
  if (!hook_sigint(c)) {
    win32::SetLastError(static_cast<DWORD>(errno));
    return 0;
  }
  c.handlers.push_back(handler);
  return 1;
}

void InjectConsoleCtrlFault(DWORD code, int times) {
  auto& c = TheConsole();
  std::lock_guard lock(c.mu);
  c.faults = times;
  c.fault_code = code;
}

}  // namespace zx::platform::winmsg
