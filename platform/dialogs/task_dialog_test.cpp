/*
 * Follows the task dialog from lookup to recorded call: the export is absent until common controls
 * 6 is declared, then it is called through the looked-up pointer with different answers set. The
 * recorded dialogs are compared at the end.
 */
#include "platform/dialogs/task_dialog.hpp"

#include <gtest/gtest.h>

#include "platform/win32/error.hpp"
#include "platform/win32/library.hpp"

namespace zx::platform::dialogs {
namespace {

TEST(TaskDialog, OnlyProgramsDeclaringCommonControls6FindIt) {
  // Loaded before the declaration on purpose: the same handle must find the export afterwards.
  win32::HMODULE comctl32 = win32::LoadLibraryExW(u"comctl32.dll", nullptr, win32::LOAD_LIBRARY_SEARCH_SYSTEM32);
  ASSERT_NE(comctl32, nullptr);
  EXPECT_EQ(win32::GetProcAddress(comctl32, "TaskDialogIndirect"), nullptr);
  EXPECT_EQ(win32::GetLastError(), win32::ERROR_PROC_NOT_FOUND);
  UseCommonControls6();
  // The second call shows that declaring twice does no harm.
  UseCommonControls6();
  auto show = reinterpret_cast<decltype(&TaskDialogIndirect)>(win32::GetProcAddress(comctl32, "TaskDialogIndirect"));
  ASSERT_EQ(show, &TaskDialogIndirect);

  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = GetForegroundWindow();
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
  config.dwCommonButtons = TDCBF_OK_BUTTON;
  config.pszWindowTitle = u"Title";
  config.pszMainIcon = reinterpret_cast<LPCWSTR>(TD_SHIELD_ICON);
  config.pszMainInstruction = u"Do not.";
  // Empty rather than null, so has_content must come out true.
  config.pszContent = u"";
  int button = 0;
  ASSERT_EQ(show(&config, &button, nullptr, nullptr), win32::S_OK);
  EXPECT_EQ(button, IDOK);
  testing::AnswerDialogs(IDCANCEL);
  ASSERT_EQ(show(&config, &button, nullptr, nullptr), win32::S_OK);
  EXPECT_EQ(button, IDCANCEL);
  testing::AnswerDialogs(IDOK, win32::E_FAIL);
  EXPECT_EQ(show(&config, &button, nullptr, nullptr), win32::E_FAIL);
  // Clears the failure and restores the default answer, which outlives this test.
  testing::AnswerDialogs(IDOK);
  config.cbSize = 96;
  EXPECT_EQ(show(&config, &button, nullptr, nullptr), win32::E_INVALIDARG);

  auto shown = testing::ShownDialogs();
  // Four calls were made, but those ending in E_FAIL and E_INVALIDARG returned before being
  // recorded.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].owner, GetForegroundWindow());
  EXPECT_EQ(shown[0].title, "Title");
  EXPECT_EQ(shown[0].main_icon, TD_SHIELD_ICON);
  EXPECT_EQ(shown[0].main_instruction, "Do not.");
  EXPECT_TRUE(shown[0].has_content);
  EXPECT_EQ(shown[0].flags, TDF_ALLOW_DIALOG_CANCELLATION);
  EXPECT_EQ(shown[0].common_buttons, TDCBF_OK_BUTTON);
}

}  // namespace
}  // namespace zx::platform::dialogs
