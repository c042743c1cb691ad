#include "platform/winmsg/winmsg.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::winmsg {
namespace {

std::vector<UINT>* seen = nullptr;

LRESULT Record(HWND, UINT message, WPARAM, LPARAM) {
  seen->push_back(message);
  return 7;
}

TEST(Winmsg, PostedMessagesReachTheLoopInOrderAndQuitEndsIt) {
  std::atomic<DWORD> loopThread{0};
  std::vector<UINT> got;
  std::vector<UINT> dispatched;
  std::atomic<HWND> window{nullptr};
  int quitCode = -1;
  std::thread loop([&] {
    seen = &dispatched;
    window = CreateMessageWindow(&Record);
    loopThread = GetCurrentThreadId();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0)) {
      TranslateMessage(&msg);
      got.push_back(msg.message);
      DispatchMessageW(&msg);
      if (msg.message == WM_APP + 2) PostQuitMessage(3);
    }
    quitCode = static_cast<int>(msg.wParam);
  });
  ASSERT_TRUE(testing::WaitFor([&] { return loopThread.load() != 0; }));
  EXPECT_TRUE(PostThreadMessageW(loopThread, WM_APP + 1, 0, 0));
  EXPECT_TRUE(PostMessageW(window, WM_USER + 5, 0, 0));
  EXPECT_TRUE(PostThreadMessageW(loopThread, WM_APP + 2, 0, 0));
  loop.join();
  EXPECT_EQ(got, (std::vector<UINT>{WM_APP + 1, WM_USER + 5, WM_APP + 2}));
  EXPECT_EQ(dispatched, (std::vector<UINT>{WM_USER + 5})) << "only a window's message has a procedure";
  EXPECT_EQ(quitCode, 3);
  // The thread's queue and windows went with it.
  EXPECT_FALSE(PostThreadMessageW(loopThread, WM_APP, 0, 0));
  EXPECT_EQ(win32::GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(PostMessageW(window, WM_APP, 0, 0));
}

TEST(Winmsg, PeekLeavesOrTakesAndFiltersByRange) {
  MSG msg{};
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "a new queue is empty";
  PostThreadMessageW(GetCurrentThreadId(), WM_APP + 9, 1, 2);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_APP + 9);
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_EQ(msg.lParam, 2);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

}  // namespace
}  // namespace zx::platform::winmsg
