// The dispatcher run in this process on a thread of its own, controlled with thread signals as
// the driver sends them to a service process.

#include "platform/service/service.hpp"

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"

namespace zx::platform::service {
namespace {

std::atomic<int> interrogations{0};
std::atomic<bool> stop_asked{false};
std::atomic<DWORD> wrong_name_error{0};
std::string seen_name;

DWORD handler(DWORD control, DWORD, LPVOID, LPVOID) {
  if (control == SERVICE_CONTROL_STOP) stop_asked = true;
  if (control == SERVICE_CONTROL_INTERROGATE) ++interrogations;
  return NO_ERROR;
}

void service_entry(DWORD argc, LPWSTR* argv) {
  seen_name = argc > 0 ? win32::FromWide(argv[0]).value_or("") : "";
  if (RegisterServiceCtrlHandlerExW(u"another", handler, nullptr) == nullptr) wrong_name_error = win32::GetLastError();
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(argv[0], handler, nullptr);
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  SetServiceStatus(handle, &status);
  while (!stop_asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, 7, 0, 0};
  SetServiceStatus(handle, &status);
}

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ServiceDispatcher, RefusesAProcessNotStartedAsAService) {
  unsetenv(kServiceNameVariable);
  SERVICE_TABLE_ENTRYW table[] = {{nullptr, service_entry}, {}};
  EXPECT_EQ(StartServiceCtrlDispatcherW(table), win32::FALSE);
  EXPECT_EQ(win32::GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerExW(u"zembrix", handler, nullptr), nullptr);
}

TEST(ServiceDispatcher, RunsTheServiceAndTurnsSignalsIntoControlsUntilItStops) {
  zx::testing::TestDir dir{"zx-service"};
  const std::string status_file = dir.path() + "/status";
  setenv(kServiceNameVariable, "zembrix.test", 1);
  setenv(kStatusFileVariable, status_file.c_str(), 1);

  std::atomic<bool> returned{false};
  std::atomic<BOOL> result{win32::FALSE};
  pthread_t dispatcher_thread{};
  std::thread dispatcher([&] {
    dispatcher_thread = pthread_self();
    SERVICE_TABLE_ENTRYW table[] = {{nullptr, service_entry}, {}};
    result = StartServiceCtrlDispatcherW(table);
    returned = true;
  });
  ASSERT_TRUE(zx::testing::WaitFor([&] { return read(status_file).starts_with("RUNNING"); }));
  EXPECT_EQ(seen_name, "zembrix.test");
  EXPECT_EQ(wrong_name_error.load(), ERROR_SERVICE_DOES_NOT_EXIST);

  pthread_kill(dispatcher_thread, SIGUSR1);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return interrogations == 1; }));
  EXPECT_FALSE(returned);

  pthread_kill(dispatcher_thread, SIGTERM);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return returned.load(); }));
  dispatcher.join();
  EXPECT_EQ(result.load(), win32::TRUE);
  EXPECT_EQ(read(status_file),
            "RUNNING accepts=1 win32=0 specific=0\n"
            "STOPPED accepts=0 win32=1066 specific=7\n");
  unsetenv(kServiceNameVariable);
  unsetenv(kStatusFileVariable);
}

}  // namespace
}  // namespace zx::platform::service
