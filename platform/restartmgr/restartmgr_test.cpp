#include "platform/restartmgr/restartmgr.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <vector>

#include "platform/restartmgr/process.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"
#include "platform/win32/wide.hpp"
#include "standins/editor/driver.hpp"

namespace zx::platform::restartmgr {
namespace {

class RestartMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_RESTARTMGR_WAIT_MS", "2000", 1);
    editor::UseControlDir(windows_.N("control"));
    std::filesystem::create_directories(windows_.N("docs"));
    std::ofstream(windows_.N("docs/a.txt")) << "a";
  }
  DWORD Start() {
    DWORD session = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1];
    EXPECT_EQ(RmStartSession(&session, 0, key), 0u);
    return session;
  }
  std::vector<RM_PROCESS_INFO> List(DWORD session, const std::u16string& file) {
    LPCWSTR names[] = {file.c_str()};
    EXPECT_EQ(RmRegisterResources(session, 1, names, 0, nullptr, 0, nullptr), 0u);
    UINT needed = 0, count = 0;
    DWORD reasons = 0;
    DWORD first = RmGetList(session, &needed, &count, nullptr, &reasons);
    EXPECT_EQ(first, needed == 0 ? 0u : 234u);
    std::vector<RM_PROCESS_INFO> list(needed);
    count = needed;
    EXPECT_EQ(RmGetList(session, &needed, &count, list.data(), &reasons), 0u);
    list.resize(count);
    return list;
  }
  win32::testing::TempWindows windows_;
};

TEST_F(RestartMgrTest, SessionsStopAtSixtyFourAndEndOnce) {
  std::vector<DWORD> open;
  WCHAR key[CCH_RM_SESSION_KEY + 1];
  for (unsigned i = 0; i < kMaxSessions; ++i) open.push_back(Start());
  DWORD extra = 0;
  EXPECT_EQ(RmStartSession(&extra, 0, key), ERROR_MAX_SESSIONS_REACHED);
  EXPECT_GE(testing::MostSessionsOpen(), kMaxSessions);
  for (DWORD s : open) EXPECT_EQ(RmEndSession(s), 0u);
  EXPECT_EQ(RmEndSession(open.front()), win32::ERROR_INVALID_HANDLE);
}

TEST_F(RestartMgrTest, ListsTheRegisteredHolderAndItsImage) {
  auto ed = editor::Editor::Open(editor::EditorProgram(),
                                 {"--app-name", "Report Viewer", "--app-type", "1", "--restartable"},
                                 {windows_.N("docs/a.txt")});
  ASSERT_TRUE(ed) << ed.error().message();
  DWORD s = Start();
  auto list = List(s, win32::testing::TempWindows::W("docs/a.txt"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Process.dwProcessId, static_cast<DWORD>(ed->pid()));
  EXPECT_EQ(*win32::FromWide(list[0].strAppName), "Report Viewer");
  EXPECT_EQ(list[0].ApplicationType, RmMainWindow);
  EXPECT_TRUE(list[0].bRestartable);

  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, list[0].Process.dwProcessId);
  ASSERT_NE(h, nullptr);
  WCHAR image[260];
  DWORD size = 260;
  ASSERT_TRUE(QueryFullProcessImageNameW(h, 0, image, &size));
  EXPECT_TRUE(win32::FromWide(image)->ends_with("WINWORD.EXE"));
  EXPECT_TRUE(win32::CloseHandle(h));
  EXPECT_EQ(RmEndSession(s), 0u);
  EXPECT_TRUE(ed->Close());
}

TEST_F(RestartMgrTest, ShutdownWaitsForcesAndRestarts) {
  auto stubborn = editor::Editor::Open(editor::EditorProgram(), {"--ignore-close"}, {windows_.N("docs/a.txt")});
  ASSERT_TRUE(stubborn) << stubborn.error().message();
  DWORD s = Start();
  ASSERT_EQ(List(s, win32::testing::TempWindows::W("docs/a.txt")).size(), 1u);
  EXPECT_EQ(RmRestart(s, 0, nullptr), ERROR_REQUEST_OUT_OF_SEQUENCE);
  ::setenv("ZX_RESTARTMGR_WAIT_MS", "200", 1);
  EXPECT_EQ(RmShutdown(s, 0, nullptr), ERROR_FAIL_SHUTDOWN);
  EXPECT_TRUE(stubborn->Running());
  EXPECT_EQ(RmShutdown(s, RmForceShutdown, nullptr), 0u);
  EXPECT_FALSE(stubborn->Running());
  EXPECT_EQ(RmEndSession(s), 0u);

  ::setenv("ZX_RESTARTMGR_WAIT_MS", "5000", 1);
  auto restartable = editor::Editor::Open(editor::EditorProgram(), {"--restartable"}, {windows_.N("docs/a.txt")});
  ASSERT_TRUE(restartable);
  s = Start();
  ASSERT_EQ(List(s, win32::testing::TempWindows::W("docs/a.txt")).size(), 1u);
  EXPECT_EQ(RmShutdown(s, 0, nullptr), 0u);
  EXPECT_EQ(RmRestart(s, 0, nullptr), 0u);
  auto again = editor::Editor::Find(windows_.N("docs/a.txt"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->pid(), restartable->pid());
  EXPECT_EQ(RmEndSession(s), 0u);
  EXPECT_TRUE(again->Close());
}

TEST_F(RestartMgrTest, GrowingListAnswersMoreDataWithTheNewCount) {
  DWORD s = Start();
  auto file = win32::testing::TempWindows::W("docs/a.txt");
  LPCWSTR names[] = {file.c_str()};
  ASSERT_EQ(RmRegisterResources(s, 1, names, 0, nullptr, 0, nullptr), 0u);
  testing::GrowListOnNextCalls(2);
  UINT needed = 0, count = 0;
  DWORD reasons = 0;
  EXPECT_EQ(RmGetList(s, &needed, &count, nullptr, &reasons), 234u);
  EXPECT_EQ(needed, 1u);
  std::vector<RM_PROCESS_INFO> list(needed);
  count = needed;
  EXPECT_EQ(RmGetList(s, &needed, &count, list.data(), &reasons), 234u);
  EXPECT_EQ(needed, 2u);
  list.resize(needed);
  count = needed;
  EXPECT_EQ(RmGetList(s, &needed, &count, list.data(), &reasons), 0u);
  EXPECT_EQ(count, 0u);  // the growth is over and nobody holds the file
  EXPECT_EQ(RmEndSession(s), 0u);
}

TEST_F(RestartMgrTest, ServiceImageCannotBeRead) {
  auto svc = editor::Editor::Open(editor::EditorProgram(), {"--app-type", "3", "--service", "BkSvc"},
                                  {windows_.N("docs/a.txt")});
  ASSERT_TRUE(svc);
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, 0, static_cast<DWORD>(svc->pid())), nullptr);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_ACCESS_DENIED);
  EXPECT_TRUE(svc->Close());
}

}  // namespace
}  // namespace zx::platform::restartmgr
