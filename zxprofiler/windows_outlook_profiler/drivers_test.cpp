#include "zxprofiler/windows_outlook_profiler/drivers.hpp"

#include <gtest/gtest.h>

#include "zxprofiler/windows_outlook_profiler/accounts.hpp"
#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace reg = platform::registry;

constexpr const char* kProfiles = "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles";
constexpr const char* kOutlook16 = "Software\\Microsoft\\Office\\16.0\\Outlook";

// The drivers in this process against the mail client's stand-in, with Outlook 2016 of the
// tool's bitness installed and already the mail program.
class DriversTest : public MailProfileFixture {
 protected:
  void SetUp() override {
    MailProfileFixture::SetUp();
    config_.Environment.OutlookVersionName = "Outlook 2016";
    config_.Environment.OutlookVersion = 16;
    config_.Environment.OutlookBitness = "x64";
    config_.Environment.LoggedOnUser = "ann";
    config_.ProfileName = "Zembrix";
    config_.Account.AccountName = "Zembrix Mail";
    config_.Account.EmailAddress = "ann@example.com";
    config_.Account.IMAPServer = "imap.example.com";
    Set(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Clients\\Mail", {"", reg::REG_SZ, std::string("Microsoft Outlook\0", 18)});
  }
  static void Profile(const std::string& name) {
    Set(reg::HKEY_CURRENT_USER, std::string(kProfiles) + "\\" + name + "\\0a0d020000000000c000000000000046",
        {"marker", reg::REG_DWORD, Dword(7)});
  }
  static bool Marked(const std::string& name) {
    return Get(std::string(kProfiles) + "\\" + name + "\\0a0d020000000000c000000000000046", "marker").has_value();
  }

  ProfilerConfig config_;
};

TEST_F(DriversTest, TheSwitchesChooseTheProfileOrEndTheRun) {
  struct Case {
    const char* what;
    std::vector<std::string> profiles;
    std::string default_profile;
    std::uint8_t exit_any, exit_same_name, modify_default;
    std::optional<std::string> chosen;
    std::string logged;
  } cases[] = {
      {"no profile to find", {}, "", 1, 0, 0, "Zembrix", "INFO: Profiles found: \n"},
      {"any profile", {"Mail"}, "", 1, 0, 0, std::nullopt,
       "INFO: Profiles found: Mail,\nINFO: At least one profile was found. Exiting.\n"},
      {"the user's name in other letters", {"ANN", "Mail"}, "", 0, 1, 0, std::nullopt,
       "INFO: Profiles found: ANN,Mail,\nINFO: A profile was found which matches logged on username. Exiting.\n"},
      {"no default", {"Mail"}, "", 0, 1, 1, "Zembrix",
       "INFO: Profiles found: Mail,\nINFO: Failed to determine default profile\n"},
      {"the default", {"Mail", "Work"}, "Work", 0, 0, 1, "Work",
       "INFO: Profiles found: Mail,Work,\nINFO: Modifying Default profile: Work\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Set(reg::HKEY_CURRENT_USER, kOutlook16, {"DefaultProfile", reg::REG_SZ, c.default_profile + '\0'});
    for (const auto& name : c.profiles) Profile(name);
    config_.ExitAnyProfileFound = c.exit_any;
    config_.ExitLoggedOnUserNameSameAsProfileName = c.exit_same_name;
    config_.ModifyDefaultProfile = c.modify_default;
    std::optional<std::string> chosen;
    EXPECT_EQ(Logged([&] { chosen = ChooseProfileName(config_); }), c.logged);
    EXPECT_EQ(chosen, c.chosen);
    if (!c.profiles.empty()) Regtool({"delete", std::string("HKCU\\") + kProfiles});
  }
}

TEST_F(DriversTest, AddSetsTheProfileUpAndRecreatesItOnlyWhenItIsThere) {
  config_.RecreateProfile = 1;
  std::string log = Logged([&] { EXPECT_TRUE(AddOutlookAccount(config_)); });
  EXPECT_EQ(log.find("INFO: Profile deleted"), std::string::npos) << log;
  EXPECT_NE(log.find("AddOutlookAccount\n"), std::string::npos);
  EXPECT_NE(log.find("INFO: Profile Finished.\n"), std::string::npos);
  ProfileRegistryLocation location("Zembrix", 16);
  EXPECT_EQ(FindProductAccount(location, "Zembrix Mail"), "00000001");

  // The default profile itself is deleted and made again under its name.
  Profile("Zembrix");
  config_.ModifyDefaultProfile = 1;
  log = Logged([&] { EXPECT_TRUE(AddOutlookAccount(config_)); });
  EXPECT_NE(log.find("INFO: Modifying Default profile: Zembrix\nINFO: Profile deleted\n"), std::string::npos) << log;
  EXPECT_FALSE(Marked("Zembrix"));
  EXPECT_EQ(FindProductAccount(location, "Zembrix Mail"), "00000001");
}

TEST_F(DriversTest, AddFailsWhenNoAccountCouldBeWrittenOrNoProfileIsNamed) {
  config_.Account.AccountName = "\xff";  // no name the registry can hold
  std::string log = Logged([&] { EXPECT_FALSE(AddOutlookAccount(config_)); });
  EXPECT_NE(log.find("INFO: Profile Finished.\nERROR: Account was not written.\n"), std::string::npos) << log;

  config_.ProfileName = "";
  Regtool({"delete", std::string("HKCU\\") + kProfiles});
  log = Logged([&] { EXPECT_FALSE(AddOutlookAccount(config_)); });
  EXPECT_NE(log.find("INFO: Profiles found: \nERROR: No profile name configured.\n"), std::string::npos) << log;
  EXPECT_TRUE(Subkeys(kProfiles).empty());
  EXPECT_EQ(Get(kOutlook16, "DefaultProfile")->data, std::string("Zembrix\0", 8));
}

TEST_F(DriversTest, RemoveWalksEveryProfileAndFailsOnlyWhenAMatchedAccountStays) {
  for (const char* name : {"Mail", "Zembrix"}) {
    config_.ProfileName = name;
    ASSERT_TRUE(AddOutlookAccount(config_));
  }
  std::string log = Logged([&] { EXPECT_TRUE(DeleteOutlookAccount(config_.Environment, "bob@example.com")); });
  EXPECT_NE(log.find("IMAP_DeleteZembrixAccounts: bob@example.com\n\tZembrix Account\n\t\tFound Email: Mail:"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("\t\tFound Email: Zembrix:ann@example.com\n\t\t\tEmail Address doesn't match\n"), std::string::npos);

  std::string kept = std::string(kProfiles) + "\\Mail\\9375CFF0413111d3B88A00104B2A6676\\00000001";
  Set(reg::HKEY_CURRENT_USER, kept + "\\Held", {"x", reg::REG_DWORD, Dword(1)});
  log = Logged([&] { EXPECT_FALSE(DeleteOutlookAccount(config_.Environment, "ANN@example.com")); });
  EXPECT_NE(log.find("ERROR: Account was not removed.\n"), std::string::npos) << log;
  EXPECT_TRUE(FindProductAccount(ProfileRegistryLocation("Zembrix", 16), "Zembrix Mail").empty());
  EXPECT_EQ(Subkeys(kProfiles), (std::vector<std::string>{"Mail", "Zembrix"}));

  ProfilerEnvironment none;
  log = Logged([&] { EXPECT_FALSE(DeleteOutlookAccount(none, "ann@example.com")); });
  EXPECT_EQ(log, "DeleteOutlookAccount: ann@example.com\nERROR: Outlook version unknown or not installed.\n"
                 "ERROR: InitializeStuff failed\n");
}

TEST_F(DriversTest, RemoveMakesOutlookTheMailProgramAndClosesARunningOutlookAsAddDoes) {
  Set(reg::HKEY_LOCAL_MACHINE, "SOFTWARE\\Clients\\Mail", {"", reg::REG_SZ, std::string("Other Mail\0", 11)});
  platform::mapi::testing::SetMailClientRunning(true);
  EXPECT_EQ(Logged([&] { EXPECT_TRUE(DeleteOutlookAccount(config_.Environment, "ann@example.com")); }),
            "DeleteOutlookAccount: ann@example.com\n");
  EXPECT_FALSE(platform::mapi::testing::MailClientRunning());
  EXPECT_EQ(Get("SOFTWARE\\Clients\\Mail", "", reg::HKEY_LOCAL_MACHINE)->data, std::string("Microsoft Outlook\0", 18));

  // An Outlook that cannot be reached does not hold the run up.
  std::string log = Logged([&] { EXPECT_TRUE(DeleteOutlookAccount(config_.Environment, "ann@example.com")); });
  EXPECT_NE(log.find("INFO: Failed to close Outlook\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
