#pragma once

// For the watcher's tests: Explorer's desktop in this process, a capture of the records, and
// the test thread standing in for the watcher thread where a test drives the checks by hand.

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "common/test_wait.hpp"
#include "navwatch/src/logging/capture.hpp"
#include "navwatch/src/watcher/windows/windows_sync.hpp"
#include "platform/com/com.hpp"
#include "platform/com/create_instance.hpp"
#include "platform/shell/shell_windows.hpp"
#include "platform/win32/error.hpp"
#include "platform/winmsg/desktop.hpp"

namespace zx::navwatch::watcher::windows::test {

namespace desktop = platform::winmsg::desktop;
namespace shell = platform::shell;
namespace com = platform::com;

inline std::string FileUrl(std::string_view path) { return "file:///" + std::string(path); }

// Paths handed to a navigation handler, in order.
struct Emitted {
  std::mutex mu;
  std::vector<Path> paths;
  NavigationHandler handler() {
    return std::make_shared<const std::function<void(Path)>>([this](Path p) {
      std::lock_guard guard(mu);
      paths.push_back(std::move(p));
    });
  }
  std::vector<Path> all() {
    std::lock_guard guard(mu);
    return paths;
  }
};

// Takes the location-check messages waiting for the test thread; how many there were.
inline int TakeCheckMessages() {
  int n = 0;
  winmsg::MSG msg{};
  while (winmsg::PeekMessageW(&msg, nullptr, kLocationCheckMessage, kLocationCheckMessage, winmsg::PM_REMOVE)) ++n;
  return n;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::ClearLocalDesktop();
    shell::testing::ClearShellWindowsFaults();
    com::testing::FailCreateInstance(shell::CLSID_ShellWindows, platform::win32::S_OK);
    check_flags().clear();
    check_flags().sta_thread_id = 0;
  }
  void TearDown() override {
    if (as_watcher_) {
      check_flags().sta_thread_id = 0;
      TakeCheckMessages();
      com::CoUninitialize();
    }
    check_flags().clear();
    shell::testing::ClearShellWindowsFaults();
    com::testing::FailCreateInstance(shell::CLSID_ShellWindows, platform::win32::S_OK);
    desktop::testing::ClearLocalDesktop();
  }

  // The test thread plays the watcher thread: in an apartment, with a queue, its id registered.
  void BecomeWatcher() {
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), platform::win32::S_OK);
    as_watcher_ = true;
    TakeCheckMessages();
    check_flags().sta_thread_id = winmsg::GetCurrentThreadId();
  }

  StateCell MakeState() {
    auto windows = create_shell_windows();
    EXPECT_TRUE(windows.has_value());
    return StateCell(WatcherState{{}, windows ? *windows : ComPtr<IShellWindows>(), {}, emitted.handler()});
  }

  static void Open(std::uint64_t hwnd, std::string url, std::string image = "C:\\Windows\\explorer.exe") {
    ASSERT_TRUE(desktop::Open({.hwnd = hwnd, .image = std::move(image), .locationUrl = std::move(url)}));
  }

  logging::Capture capture;
  Emitted emitted;

 private:
  bool as_watcher_ = false;
};

}  // namespace zx::navwatch::watcher::windows::test
