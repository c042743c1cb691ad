/*
 * Tests notifications at three depths: pushed through a child process, with the script run
 * directly, and as plain document and lookup results without any process. The fixture points the
 * system root at a build-time folder and names a JSON file in which the started PowerShell records
 * its arguments and environment. Further environment variables set that program's exit status and
 * how long it hangs. The last test covers the texts built for blocked writes.
 */
#include "provider/toast_notification/toast.hpp"

#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/child_process.hpp"
#include "platform/fs/paths.hpp"
#include "platform/fs/testing.hpp"
#include "provider/toast_notification/write_blocked.hpp"

namespace zx::skyfold::toast {
namespace {

using osutil::WriteBlockCause;
using namespace std::chrono_literals;

class Toast : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1);
    ::setenv("ZX_TOAST_RECORD", record.c_str(), 1);
  }
  // The variables and the time-out belong to the whole process, so without this an exit status or
  // a 300 ms limit would carry over into the next test.
  void TearDown() override {
    for (const char* name : {"ZX_SYSTEM_ROOT", "ZX_TOAST_RECORD", "ZX_TOAST_EXIT_STATUS", "ZX_TOAST_HANG_S"}) ::unsetenv(name);
    SetPowerShellTimeout(30s);
  }
  // With exceptions turned off, a missing or malformed record parses to a discarded value, which
  // the caller's is_object check catches.
  nlohmann::json Record() const {
    std::ifstream in(record);
    return nlohmann::json::parse(in, nullptr, false);
  }
  // Must stay declared before record, whose initialiser uses it.
  platform::fs::testing::TempFolder folder;
  std::string record = folder / "toast.json";
};

TEST_F(Toast, AHostileFileNameReachesPowerShellAsDataAndTheScriptIsUnchanged) {
  // The name holds a quote, an ampersand and a less-than sign, which must arrive escaped, and a
  // dollar sign, which must arrive unchanged.
  auto n = toast_notification::BuildWriteBlockedNotification({WriteBlockCause::ZembrixLock}, "a\"&<$b");
  ASSERT_TRUE(n.Push().has_value());
  auto r = Record();
  ASSERT_TRUE(r.is_object());
  // Exact equality shows that neither the app id nor the file name got into the command line.
  EXPECT_EQ(r["args"], (nlohmann::json{"-Command", std::string(kToastScript)}));
  EXPECT_EQ(r["env"][std::string(kAppIDVariable)], "Zembrix Skyfold");
  const std::string document = r["env"][std::string(kDocumentVariable)];
  EXPECT_NE(document.find("<text>File is Locked by Another User</text>"), std::string::npos) << document;
  EXPECT_NE(document.find("File a&quot;&amp;&lt;$b is locked by another user."), std::string::npos) << document;
  // The builder sets no activation type, duration or sound, so these values come from the defaults
  // that Push fills in.
  EXPECT_NE(document.find("<toast activationType=\"protocol\" launch=\"\" duration=\"short\">"), std::string::npos);
  EXPECT_NE(document.find("<audio src=\"ms-winsoundevent:Notification.Default\" loop=\"false\" />"), std::string::npos);
  EXPECT_EQ(document.find("<image"), std::string::npos);
  EXPECT_EQ(document.find("<actions>"), std::string::npos);
}

TEST_F(Toast, AFailingOrHungPowerShellFailsThePush) {
  ::setenv("ZX_TOAST_EXIT_STATUS", "3", 1);
  Notification n;
  n.Title = "t";
  auto failed = n.Push();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to execute PowerShell script: exit status 3")) << failed.error().message();

  ::setenv("ZX_TOAST_EXIT_STATUS", "0", 1);
  ::setenv("ZX_TOAST_HANG_S", "60", 1);
  SetPowerShellTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto hung = n.Push();
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().message(), "failed to execute PowerShell script: PowerShell did not end within 300 ms");
  // The bound lies well under the 60 s hang, which shows that Push did not sit it out, yet leaves
  // a slow machine ample room above 300 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);

  ::unsetenv("ZX_SYSTEM_ROOT");
  // Without the system root variable the push must fail as well; what follows the common prefix is
  // left open.
  EXPECT_TRUE(n.Push().error().message().starts_with("failed to execute PowerShell script: "));
}

// PowerShell runs the toast script: a document that is no XML, or a statement it cannot run,
// ends it with status 1 and says why.
TEST_F(Toast, PowerShellRunsTheToastScriptAndFailsWhatItCannotRun) {
  // Starts the program directly rather than through Push, so that the raw exit status and output
  // can be compared and other scripts can be run.
  auto program = platform::fs::Resolve(platform::fs::kPowerShellPath);
  ASSERT_TRUE(program) << program.error().message();
  struct Case {
    std::string script, document;
    int status;
    std::string said;
  } cases[] = {
      {std::string(kToastScript), "<toast><visual/></toast>", 0, ""},
      {std::string(kToastScript), "<toast><text>a<b</text></toast>", 1, "Exception calling \"LoadXml\""},
      {std::string(kToastScript), "", 1, "Exception calling \"LoadXml\""},
      {"[Windows.UI.Nothing, Windows.UI.Nothing, ContentType = WindowsRuntime] | Out-Null\n", "", 1,
       "Unable to find type [Windows.UI.Nothing]."},
      {"Show-Nothing -Now\n", "", 1, "The term 'Show-Nothing' is not recognized"},
  };
  for (const auto& c : cases) {
    zx::ChildOptions options;
    options.env = {std::string(kAppIDVariable) + "=app", std::string(kDocumentVariable) + "=" + c.document,
                   "ZX_TOAST_RECORD=" + record};
    options.mergeStderr = true;
    auto child = zx::ChildProcess::Start({*program, "-Command", c.script}, std::move(options));
    ASSERT_TRUE(child) << child.error().message();
    std::string output;
    while (auto line = (*child)->NextLine(30s)) output += *line + "\n";
    EXPECT_EQ((*child)->Wait(), c.status) << c.script << c.document << "\n" << output;
    // An empty expected text is found at position 0, so the successful case is judged by its
    // status alone.
    EXPECT_NE(output.find(c.said), std::string::npos) << output;
  }
}

TEST(ToastDocument, SilentAudioActionsIconAndDefaults) {
  Notification n;
  n.Icon = "C:\\icons\\a&b.png";
  n.Audio = "silent";
  n.Actions = {{"protocol", "Open <it>", "zx://open?a=1&b=2"}};
  n.ActivationArguments = "zx://x";
  n.Duration = "long";
  // Fills in the activation type alone, because the duration and the sound are already set.
  n.applyDefaults();
  EXPECT_EQ(n.ActivationType, "protocol");
  EXPECT_EQ(n.Duration, "long");
  auto xml = n.buildXML();
  ASSERT_TRUE(xml.has_value());
  EXPECT_NE(xml->find("<image placement=\"appLogoOverride\" src=\"C:\\icons\\a&amp;b.png\" />"), std::string::npos) << *xml;
  EXPECT_NE(xml->find("<audio silent=\"true\" />"), std::string::npos);
  EXPECT_EQ(xml->find("src=\"silent\""), std::string::npos);
  EXPECT_NE(xml->find("<action activationType=\"protocol\" content=\"Open &lt;it&gt;\" arguments=\"zx://open?a=1&amp;b=2\" />"),
            std::string::npos);
  // Title and Message are empty, so no text element may appear, not even an empty one.
  EXPECT_EQ(xml->find("<text>"), std::string::npos);
  EXPECT_NE(xml->find("launch=\"zx://x\" duration=\"long\""), std::string::npos);
}

TEST(ToastDocument, AudioAndDurationNames) {
  EXPECT_EQ(Audio("LoopingCall3").first, "ms-winsoundevent:Notification.Looping.Call3");
  EXPECT_FALSE(Audio("LoopingCall3").second.has_value());
  EXPECT_EQ(Audio("loopingalarm").first, "ms-winsoundevent:Notification.Looping.Alarm");
  EXPECT_EQ(Audio("loopingalarm10").first, "ms-winsoundevent:Notification.Looping.Alarm10");
  EXPECT_EQ(Audio("SMS").first, "ms-winsoundevent:Notification.SMS");
  EXPECT_EQ(Audio("Silent").first, "silent");
  // Numbered sounds stop at 10, so 11 is the first number past the table and falls back to the
  // default.
  auto bad = Audio("loopingcall11");
  EXPECT_EQ(bad.first, "ms-winsoundevent:Notification.Default");
  ASSERT_TRUE(bad.second.has_value());
  EXPECT_TRUE(bad.second->is(ErrorInvalidAudio));
  EXPECT_EQ(Duration("LONG").first, "long");
  EXPECT_FALSE(Duration("Short").second.has_value());
  auto medium = Duration("medium");
  EXPECT_EQ(medium.first, "short");
  ASSERT_TRUE(medium.second.has_value());
  EXPECT_EQ(medium.second->message(), "toast: invalid duration");
}

TEST(WriteBlockedToast, TitlesAndMessagesPerCause) {
  auto both = toast_notification::BuildWriteBlockedNotification(
      {WriteBlockCause::ZembrixLock, WriteBlockCause::NoZembrixWriteAccess}, "plan.docx");
  EXPECT_EQ(both.AppID, "Zembrix Skyfold");
  EXPECT_EQ(both.Title, "File is Locked by Another User + File is Read-Only");
  EXPECT_EQ(both.Message,
            "File plan.docx is locked by another user. Please contact the user to unlock the file.\n"
            "File plan.docx is marked as read-only. No write operations are allowed.");
  // A cause without texts still yields the app id, while an empty set yields a wholly empty
  // notification; AppID tells the two apart.
  auto unnamed = toast_notification::BuildWriteBlockedNotification({WriteBlockCause::Unknown}, "plan.docx");
  EXPECT_EQ(unnamed.AppID, "Zembrix Skyfold");
  EXPECT_TRUE(unnamed.Title.empty() && unnamed.Message.empty());
  auto none = toast_notification::BuildWriteBlockedNotification({}, "plan.docx");
  EXPECT_TRUE(none.AppID.empty());
}

}  // namespace
}  // namespace zx::skyfold::toast
