#include "platform/winmsg/winmsg.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/win32/error.hpp"
#include "platform/winmsg/desktop.hpp"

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
  ASSERT_TRUE(zx::testing::WaitFor([&] { return loopThread.load() != 0; }));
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


struct HeardEvent {
  DWORD event;
  std::uint64_t hwnd;
  std::int32_t idObject;
  DWORD thread;
};
std::mutex heard_mu;
std::vector<HeardEvent> heard;

void Hear(HWINEVENTHOOK, DWORD event, HWND hwnd, std::int32_t idObject, std::int32_t, DWORD, DWORD) {
  std::lock_guard guard(heard_mu);
  heard.push_back({event, desktop::FromHwnd(hwnd), idObject, GetCurrentThreadId()});
}

std::vector<HeardEvent> Heard() {
  std::lock_guard guard(heard_mu);
  return heard;
}

TEST(WinEvents, DesktopChangesReachTheHookingThreadWhileItWaitsAndOwnEventsAreSkipped) {
  desktop::testing::ClearLocalDesktop();
  heard.clear();
  std::atomic<DWORD> loopThread{0};
  std::thread loop([&] {
    auto value = SetWinEventHook(EVENT_OBJECT_VALUECHANGE, EVENT_OBJECT_VALUECHANGE, nullptr, &Hear, 0, 0,
                                 WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
    auto name = SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE, nullptr, &Hear, 0, 0,
                                WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
    loopThread = GetCurrentThreadId();
    MSG msg{};
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    }
    UnhookWinEvent(value);
    UnhookWinEvent(name);
  });
  ASSERT_TRUE(zx::testing::WaitFor([&] { return loopThread.load() != 0; }));
  // A window of this process: its own events are skipped.
  HWND mine = CreateMessageWindow(&Record);
  NotifyWinEvent(EVENT_OBJECT_NAMECHANGE, mine, OBJID_WINDOW, CHILDID_SELF);
  // Explorer's window: opening and moving it raise both events.
  ASSERT_TRUE(desktop::Open({.hwnd = 0x500, .locationUrl = "file:///C:/A"}));
  ASSERT_TRUE(desktop::Navigate(0x500, "file:///C:/B"));
  ASSERT_TRUE(zx::testing::WaitFor([&] { return Heard().size() >= 4; }));
  PostThreadMessageW(loopThread, WM_QUIT, 0, 0);
  loop.join();
  auto got = Heard();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].event, EVENT_OBJECT_NAMECHANGE);
  EXPECT_EQ(got[0].idObject, OBJID_WINDOW);
  EXPECT_EQ(got[1].event, EVENT_OBJECT_VALUECHANGE);
  EXPECT_EQ(got[1].idObject, OBJID_CLIENT);
  for (const auto& e : got) {
    EXPECT_EQ(e.hwnd, 0x500u);
    EXPECT_EQ(e.thread, loopThread.load()) << "delivered on the hooking thread";
  }
  EXPECT_EQ(testing::ActiveWinEventHooks(), 0);
  DestroyWindow(mine);
}

TEST(WinEvents, InstallFaultIsPerEventAndGetMessageFailsOnRequest) {
  testing::FailWinEventHook(EVENT_OBJECT_VALUECHANGE, true);
  EXPECT_EQ(SetWinEventHook(EVENT_OBJECT_VALUECHANGE, EVENT_OBJECT_VALUECHANGE, nullptr, &Hear, 0, 0, 2), nullptr);
  auto name = SetWinEventHook(EVENT_OBJECT_NAMECHANGE, EVENT_OBJECT_NAMECHANGE, nullptr, &Hear, 0, 0, 2);
  EXPECT_NE(name, nullptr);
  EXPECT_TRUE(UnhookWinEvent(name));
  EXPECT_FALSE(UnhookWinEvent(name));
  testing::FailWinEventHook(EVENT_OBJECT_VALUECHANGE, false);

  std::atomic<DWORD> loopThread{0};
  std::atomic<BOOL> result{7};
  std::thread loop([&] {
    MSG msg{};
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    loopThread = GetCurrentThreadId();
    result = GetMessageW(&msg, nullptr, 0, 0);
  });
  ASSERT_TRUE(zx::testing::WaitFor([&] { return loopThread.load() != 0; }));
  testing::FailNextGetMessage(loopThread, 1816);
  loop.join();
  EXPECT_EQ(result.load(), -1);
}

TEST(WinEvents, AncestorAndClassNameComeFromTheDesktopTable) {
  desktop::testing::ClearLocalDesktop();
  ASSERT_TRUE(desktop::Open({.hwnd = 0x600, .locationUrl = "file:///C:/"}));
  ASSERT_TRUE(desktop::Open({.hwnd = 0x601, .parent = 0x600, .className = "ShellTabWindowClass"}));
  ASSERT_TRUE(desktop::Open({.hwnd = 0x602, .parent = 0x601, .className = "Edit"}));
  EXPECT_EQ(GetAncestor(desktop::ToHwnd(0x602), GA_ROOT), desktop::ToHwnd(0x600));
  EXPECT_EQ(GetAncestor(desktop::ToHwnd(0x602), GA_PARENT), desktop::ToHwnd(0x601));
  EXPECT_EQ(GetAncestor(desktop::ToHwnd(0x999), GA_ROOT), nullptr);
  win32::WCHAR name[8];
  EXPECT_EQ(GetClassNameW(desktop::ToHwnd(0x600), name, 8), 7);
  EXPECT_EQ(std::u16string(name), u"Cabinet") << "cut to the buffer";
  EXPECT_EQ(GetClassNameW(desktop::ToHwnd(0x999), name, 8), 0);
  ASSERT_TRUE(desktop::Close(0x600));
  EXPECT_FALSE(desktop::Find(0x602).has_value()) << "children close with their window";
}

}  // namespace
}  // namespace zx::platform::winmsg
