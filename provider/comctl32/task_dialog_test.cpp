#include "provider/comctl32/task_dialog.hpp"

#include <future>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/dialogs/task_dialog.hpp"
#include "platform/win32/error.hpp"

namespace zx::skyfold::comctl32 {
namespace {

namespace dialogs = platform::dialogs;
using namespace std::chrono_literals;

class Dialogs : public ::testing::Test {
 protected:
  void SetUp() override {
    dialogs::UseCommonControls6();
    dialogs::testing::ClearShownDialogs();
    dialogs::testing::AnswerDialogs(dialogs::IDOK);
  }
  void TearDown() override { dialogs::testing::AnswerDialogs(dialogs::IDOK); }
};

TEST_F(Dialogs, APausedDialogAppearsAfterHalfASecondOfTheClock) {
  zx::ManualClock clock;
  auto shown = std::async(std::launch::async, [&] { return ShowTaskDialog(DialogType::DialogRenameViewOnlyFolder, clock); });
  clock.await_timers(1);
  clock.advance(499ms);
  EXPECT_TRUE(dialogs::testing::ShownDialogs().empty());
  clock.advance(1ms);
  ASSERT_TRUE(shown.get().has_value());
  auto all = dialogs::testing::ShownDialogs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].title, "Zembrix");
  EXPECT_EQ(all[0].main_instruction, "You do not have permission to rename this folder.");
  EXPECT_EQ(all[0].main_icon, 0xFFFCu);
  EXPECT_EQ(all[0].flags, 8u);
  EXPECT_EQ(all[0].common_buttons, 1u);
  EXPECT_TRUE(all[0].has_content);
  EXPECT_EQ(all[0].content, "");
  EXPECT_EQ(all[0].owner, dialogs::GetForegroundWindow());
}

TEST_F(Dialogs, TheWarningComesAtOnceAndEachDialogHasItsTextAndIcon) {
  zx::ManualClock clock;
  ASSERT_TRUE(ShowTaskDialog(DialogType::DialogMoveOutOfZembrixLockOff, clock).has_value());
  auto all = dialogs::testing::ShownDialogs();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].main_instruction, "Warning: You have moved your data out of Zembrix's secure cloud.");
  EXPECT_EQ(all[0].main_icon, 0xFFFFu);

  for (auto type : {DialogType::DialogMoveOutOfZembrixLockOn, DialogType::DialogCrossBoundaryMove}) {
    auto shown = std::async(std::launch::async, [&] { return ShowTaskDialog(type, clock); });
    clock.await_timers(1);
    clock.advance(500ms);
    ASSERT_TRUE(shown.get().has_value());
  }
  all = dialogs::testing::ShownDialogs();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].main_instruction,
            "You are not allowed to move data out of Zembrix. Please contact your Zembrix administrator for more "
            "information.");
  EXPECT_EQ(all[2].main_instruction, "Moving across folders with different permissions is not currently supported.");
  EXPECT_EQ(all[2].main_icon, 0xFFFCu);
}

TEST_F(Dialogs, AnUnknownTypeFailsAtOnceAndAFailedDialogIsWrappedTwice) {
  zx::ManualClock clock;
  auto unknown = ShowTaskDialog(static_cast<DialogType>(7), clock);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "invalid dialog type: UNKNOWN");
  EXPECT_EQ(clock.pending_timers(), 0u);

  dialogs::testing::AnswerDialogs(dialogs::IDOK, platform::win32::E_FAIL);
  auto failed = ShowTaskDialog(DialogType::DialogMoveOutOfZembrixLockOff, clock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "failed to show move out of Zembrix lock off dialog: failed to show move out of Zembrix dialog: "
            "TaskDialogIndirect failed: TaskDialogIndirect call failed: failed: 0x80004005");
  EXPECT_EQ(ShowDialogWithOkButton("a", std::string("b\0c", 3), "", SystemShield).error().message(),
            "failed to convert mainInstruction to UTF16Ptr: invalid argument");
}

}  // namespace
}  // namespace zx::skyfold::comctl32
