#include "platform/service/service.hpp"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::service {
namespace {

struct SERVICE_STATUS_HANDLE_OBJECT {};

// What the dispatcher and the service's thread share: the registered handler and whether the
// service has said it stopped.
struct Dispatch {
  std::mutex mutex;
  std::string name;
  std::string status_file;
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  bool stopped = false;
};

Dispatch& dispatch() {
  static Dispatch d;
  return d;
}

SERVICE_STATUS_HANDLE_OBJECT the_handle;

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

void deliver(DWORD control) {
  LPHANDLER_FUNCTION_EX handler = nullptr;
  LPVOID context = nullptr;
  {
    std::lock_guard guard(dispatch().mutex);
    handler = dispatch().handler;
    context = dispatch().context;
  }
  if (handler != nullptr) handler(control, 0, nullptr, context);
}

bool stopped() {
  std::lock_guard guard(dispatch().mutex);
  return dispatch().stopped;
}

}  // namespace

std::string StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    default: return fmt::format("STATE_{}", state);
  }
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  const char* name = env(kServiceNameVariable);
  const char* status_file = env(kStatusFileVariable);
  if (name == nullptr || status_file == nullptr || table == nullptr || table->lpServiceProc == nullptr) {
    win32::SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return win32::FALSE;
  }
  {
    std::lock_guard guard(dispatch().mutex);
    dispatch().name = name;
    dispatch().status_file = status_file;
    dispatch().stopped = false;
  }

  // The controls arrive as signals; only this thread takes them, so the service's thread
  // starts with them blocked.
  sigset_t controls, previous;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &controls, &previous);

  std::u16string wide_name = win32::ToWide(name).value_or(u"");
  std::thread body([proc = table->lpServiceProc, &wide_name] {
    LPWSTR argv[] = {wide_name.data(), nullptr};
    proc(1, argv);
  });

  while (!stopped()) {
    timespec tick{0, 100'000'000};
    int signal = sigtimedwait(&controls, nullptr, &tick);
    if (signal == SIGTERM) deliver(SERVICE_CONTROL_STOP);
    if (signal == SIGUSR1) deliver(SERVICE_CONTROL_INTERROGATE);
  }
  body.join();
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return win32::TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler, LPVOID context) {
  auto narrow = name != nullptr ? win32::FromWide(name) : std::nullopt;
  std::lock_guard guard(dispatch().mutex);
  if (!narrow || dispatch().name.empty() || *narrow != dispatch().name || handler == nullptr) {
    win32::SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  dispatch().handler = handler;
  dispatch().context = context;
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&the_handle);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, const SERVICE_STATUS* status) {
  if (handle != reinterpret_cast<SERVICE_STATUS_HANDLE>(&the_handle) || status == nullptr) {
    win32::SetLastError(win32::ERROR_INVALID_HANDLE);
    return win32::FALSE;
  }
  std::lock_guard guard(dispatch().mutex);
  std::ofstream out(dispatch().status_file, std::ios::app);
  out << fmt::format("{} accepts={} win32={} specific={}\n", StateName(status->dwCurrentState),
                     status->dwControlsAccepted, status->dwWin32ExitCode, status->dwServiceSpecificExitCode);
  out.flush();
  if (!out) {
    win32::SetLastError(win32::ERROR_ACCESS_DENIED);
    return win32::FALSE;
  }
  if (status->dwCurrentState == SERVICE_STOPPED) dispatch().stopped = true;
  return win32::TRUE;
}

}  // namespace zx::platform::service
