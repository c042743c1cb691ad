#include "platform/shell/shell_windows.hpp"

#include <gtest/gtest.h>

#include "platform/com/create_instance.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/wide.hpp"
#include "platform/winmsg/desktop.hpp"

namespace zx::platform::shell {
namespace shell_windows_test {

namespace desktop = winmsg::desktop;
using testing::ShellWindowsCall;

std::string Text(BSTR b) {
  std::string out = win32::FromWide(std::u16string_view(b, com::SysStringLen(b))).value_or("");
  com::SysFreeString(b);
  return out;
}

class ShellWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop::testing::ClearLocalDesktop();
    testing::ClearShellWindowsFaults();
    ASSERT_EQ(com::CoInitializeEx(nullptr, com::COINIT_APARTMENTTHREADED), win32::S_OK);
  }
  void TearDown() override {
    testing::ClearShellWindowsFaults();
    com::CoUninitialize();
  }
  IShellWindows* Create() {
    void* object = nullptr;
    EXPECT_EQ(com::CoCreateInstance(&CLSID_ShellWindows, nullptr, com::CLSCTX_ALL, &IID_IShellWindows, &object),
              win32::S_OK);
    return static_cast<IShellWindows*>(object);
  }
  static com::VARIANT Index(std::int32_t i) {
    com::VARIANT v;
    v.vt = com::VT_I4;
    v.lVal = i;
    return v;
  }
};

TEST_F(ShellWindowsTest, EntriesAreTheTopLevelWindowsWithTheirImageHandleAndLocation) {
  ASSERT_TRUE(desktop::Open({.hwnd = 0x700, .locationUrl = "file:///C:/A"}));
  ASSERT_TRUE(desktop::Open({.hwnd = 0x701, .parent = 0x700, .className = "Edit"}));
  ASSERT_TRUE(desktop::Open({.hwnd = 0x702, .image = "C:\\Program Files\\Browser\\iexplore.exe", .locationUrl = "https://x/"}));
  IShellWindows* windows = Create();
  ASSERT_NE(windows, nullptr);
  LONG count = 0;
  ASSERT_EQ(windows->get_Count(&count), win32::S_OK);
  EXPECT_EQ(count, 2);
  IDispatch* item = nullptr;
  ASSERT_EQ(windows->Item(Index(0), &item), win32::S_OK);
  void* browser = nullptr;
  ASSERT_EQ(item->QueryInterface(&IID_IWebBrowser2, &browser), win32::S_OK);
  auto* web = static_cast<IWebBrowser2*>(browser);
  BSTR text = nullptr;
  ASSERT_EQ(web->get_FullName(&text), win32::S_OK);
  EXPECT_EQ(Text(text), "C:\\Windows\\explorer.exe");
  SHANDLE_PTR hwnd = 0;
  ASSERT_EQ(web->get_HWND(&hwnd), win32::S_OK);
  EXPECT_EQ(hwnd, 0x700);
  ASSERT_TRUE(desktop::Navigate(0x700, "file:///D:/B"));
  ASSERT_EQ(web->get_LocationURL(&text), win32::S_OK);
  EXPECT_EQ(Text(text), "file:///D:/B") << "read live";
  web->Release();
  item->Release();
  EXPECT_EQ(windows->Item(Index(2), &item), win32::S_FALSE);
  EXPECT_EQ(item, nullptr);
  windows->Release();
  EXPECT_EQ(testing::LiveShellWindows(), 0);
  EXPECT_EQ(com::testing::LiveBstrs(), 0);
}

TEST_F(ShellWindowsTest, FaultSwitchesAnswerTheirErrorForTheirCountOfCalls) {
  ASSERT_TRUE(desktop::Open({.hwnd = 0x710, .locationUrl = "file:///C:/"}));
  IShellWindows* windows = Create();
  testing::FailShellWindows(ShellWindowsCall::Count, win32::E_FAIL, 1);
  LONG count = 0;
  EXPECT_EQ(windows->get_Count(&count), win32::E_FAIL);
  EXPECT_EQ(windows->get_Count(&count), win32::S_OK);
  testing::FailShellWindows(ShellWindowsCall::Hwnd, com::RPC_E_DISCONNECTED);
  IDispatch* item = nullptr;
  ASSERT_EQ(windows->Item(Index(0), &item), win32::S_OK);
  void* browser = nullptr;
  ASSERT_EQ(item->QueryInterface(&IID_IWebBrowser2, &browser), win32::S_OK);
  SHANDLE_PTR hwnd = 0;
  EXPECT_EQ(static_cast<IWebBrowser2*>(browser)->get_HWND(&hwnd), com::RPC_E_DISCONNECTED);
  EXPECT_EQ(static_cast<IWebBrowser2*>(browser)->get_HWND(&hwnd), com::RPC_E_DISCONNECTED) << "until cleared";
  static_cast<IWebBrowser2*>(browser)->Release();
  item->Release();
  windows->Release();

  com::testing::FailCreateInstance(CLSID_ShellWindows, win32::E_OUTOFMEMORY);
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(com::CoCreateInstance(&CLSID_ShellWindows, nullptr, com::CLSCTX_ALL, &IID_IShellWindows, &object),
            win32::E_OUTOFMEMORY);
  EXPECT_EQ(object, nullptr);
  com::testing::FailCreateInstance(CLSID_ShellWindows, win32::S_OK);
}

TEST(ShellWindowsOutsideAnApartment, CreationNeedsCom) {
  void* object = nullptr;
  EXPECT_EQ(com::CoCreateInstance(&CLSID_ShellWindows, nullptr, com::CLSCTX_ALL, &IID_IShellWindows, &object),
            com::CO_E_NOTINITIALIZED);
}

}  // namespace shell_windows_test
}  // namespace zx::platform::shell
