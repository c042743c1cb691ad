#include "zxprofiler/windows_outlook_profiler/default_profile.hpp"

#include <gtest/gtest.h>

#include "platform/security/process_account.hpp"
#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace reg = platform::registry;

constexpr const char* kMessagingProfiles =
    "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles";
constexpr const char* kPrompt = "Software\\Microsoft\\Exchange\\Client\\Options";

class DefaultProfileTest : public MailProfileFixture {
 protected:
  void TearDown() override {
    platform::security::testing::SetAdministrator(std::nullopt);
    MailProfileFixture::TearDown();
  }
  static std::optional<std::string> Text(const std::string& path, const std::string& name,
                                         reg::HKEY root = reg::HKEY_CURRENT_USER) {
    auto value = Get(path, name, root);
    if (!value) return std::nullopt;
    return value->data.substr(0, value->data.find('\0'));
  }
};

TEST_F(DefaultProfileTest, TheDefaultProfileIsKeptWhereTheVersionKeepsIt) {
  struct Case {
    int version;
    std::string key, not_key;
  } cases[] = {
      {16, "Software\\Microsoft\\Office\\16.0\\Outlook", "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles"},
      {15, "Software\\Microsoft\\Office\\15.0\\Outlook", "Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles"},
      {14, kMessagingProfiles, "Software\\Microsoft\\Office\\14.0\\Outlook"},
  };
  for (const auto& c : cases) {
    Outlook(c.version);
    SetDefaultProfile(ProfileSession("Zembrix"));
    EXPECT_EQ(Text(c.key, "DefaultProfile"), "Zembrix") << c.version;
    EXPECT_EQ(Text(c.not_key, "DefaultProfile"), std::nullopt) << c.version;
  }
}

TEST_F(DefaultProfileTest, ThePromptIsOnForTwoProfilesOrMore) {
  ProfileSession first("First");
  ASSERT_TRUE(CreateNewProfile(first));
  UpdatePickLogonProfile(first);
  EXPECT_EQ(Text(kPrompt, "PickLogonProfile"), "0");
  ProfileSession second("Second");
  ASSERT_TRUE(CreateNewProfile(second));
  UpdatePickLogonProfile(second);
  EXPECT_EQ(Text(kPrompt, "PickLogonProfile"), "1");
  EXPECT_EQ(platform::mapi::testing::InitializeDepth(), 2);  // the listings' scopes have closed
}

TEST_F(DefaultProfileTest, OutlookBecomesTheMailProgramUnlessItIsExactlySoAlready) {
  constexpr const char* kMail = "SOFTWARE\\Clients\\Mail";
  EXPECT_TRUE(EnsureOutlookDefaultMailClient());  // the key was missing
  EXPECT_EQ(Text(kMail, "", reg::HKEY_LOCAL_MACHINE), "Microsoft Outlook");

  // Already so: nothing is written, so no administrator is needed.
  platform::security::testing::SetAdministrator(false);
  EXPECT_TRUE(EnsureOutlookDefaultMailClient());

  platform::security::testing::SetAdministrator(true);
  Set(reg::HKEY_LOCAL_MACHINE, kMail, {"", reg::REG_SZ, std::string("microsoft outlook\0", 18)});
  platform::security::testing::SetAdministrator(false);
  EXPECT_FALSE(EnsureOutlookDefaultMailClient());
  platform::security::testing::SetAdministrator(true);
  EXPECT_TRUE(EnsureOutlookDefaultMailClient());
  EXPECT_EQ(Text(kMail, "", reg::HKEY_LOCAL_MACHINE), "Microsoft Outlook");
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
