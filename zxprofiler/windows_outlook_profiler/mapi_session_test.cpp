#include "zxprofiler/windows_outlook_profiler/mapi_session.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "zxprofiler/windows_outlook_profiler/mapi_holders.hpp"
#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"
#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace mapi = platform::mapi;
namespace reg = platform::registry;
using mapi::testing::Call;
using mapi::testing::Fault;

constexpr const char* kProfiles16 = "Software\\Microsoft\\Office\\16.0\\Outlook\\Profiles\\";

class MapiSessionTest : public MailProfileFixture {
 protected:
  // The sections of a profile that name a message service.
  static std::vector<std::string> Services(const std::string& profile) {
    std::vector<std::string> services;
    for (const auto& section : Subkeys(kProfiles16 + profile)) {
      if (Get(kProfiles16 + profile + "\\" + section, "001e3d09")) services.push_back(section);
    }
    return services;
  }
};

TEST_F(MapiSessionTest, ProfilesKeysFollowTheOutlookVersion) {
  struct Case {
    int version;
    std::string version_text, profiles;
  } cases[] = {
      {16, "16.0", kProfiles16},
      {15, "15.0", "Software\\Microsoft\\Office\\15.0\\Outlook\\Profiles\\"},
      {14, "14.0", "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\"},
      {0, "0.0", "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfilesKeyForVersion(c.version), c.profiles) << c.version;
    ProfileRegistryLocation location("Work", c.version);
    EXPECT_EQ(location.VersionText, c.version_text);
    EXPECT_EQ(location.ProfileKey(), c.profiles + "Work");
    EXPECT_EQ(location.AccountManagerKey(), c.profiles + "Work\\9375CFF0413111d3B88A00104B2A6676");
    if (c.version != 0) Outlook(c.version);
    ProfileSession session("Work");
    EXPECT_EQ(session.ProfilesKey(), c.profiles);
  }
}

TEST_F(MapiSessionTest, ProfilesAreListedCreatedAndDeleted) {
  {
    ProfileSession session("Work");
    EXPECT_EQ(mapi::testing::InitializeDepth(), 1);
    EXPECT_EQ(Logged([&] { EXPECT_TRUE(CreateNewProfile(session)); }), "");
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(CreateNewProfile(session)); }), "");  // it exists
    EXPECT_TRUE(CreateNewProfile(ProfileSession("Home")));
  }
  std::string default_name;
  EXPECT_FALSE(GetDefaultProfileName(default_name));  // none is marked

  // A row whose name cannot be read is left out and never the default, though marked so.
  Set(reg::HKEY_CURRENT_USER, "Software\\Microsoft\\Office\\16.0\\Outlook", {"DefaultProfile", reg::REG_SZ, "Work"});
  mapi::testing::SetUnreadableProfileRow(true);
  {
    MapiInitGuard guard;
    std::vector<std::string> names{"stale"};
    std::string found;
    ASSERT_TRUE(ListProfiles(names, found));
    EXPECT_EQ(names, (std::vector<std::string>{"Home", "Work"}));
    EXPECT_EQ(found, "Work");
    ASSERT_TRUE(GetDefaultProfileName(default_name));
    EXPECT_EQ(default_name, "Work");

    EXPECT_TRUE(DeleteProfileByName("Home"));
    EXPECT_FALSE(DeleteProfileByName("Home"));
  }
  EXPECT_EQ(Subkeys(kProfiles16), std::vector<std::string>{"Work"});
  // Outside any scope the listing fails.
  std::vector<std::string> names;
  EXPECT_FALSE(ListProfiles(names, default_name));
}

TEST_F(MapiSessionTest, TheAddressBookIsAddedOnceAndConfigured) {
  ProfileSession session("Work");
  ASSERT_TRUE(CreateNewProfile(session));
  EXPECT_EQ(Logged([&] { EXPECT_TRUE(AddOutlookAddressBook(session)); }), "");
  auto services = Services("Work");
  ASSERT_EQ(services.size(), 1u);
  std::string section = kProfiles16 + std::string("Work\\") + services[0];
  EXPECT_EQ(Get(section, "001e3d09")->data, std::string("CONTAB\0", 7));
  EXPECT_EQ(Get(section, "001e3001")->data, std::string("Outlook Address Book\0", 21));
  EXPECT_EQ(Get(section, "00033a55")->data, Dword(1));

  auto before = Values(section);
  EXPECT_EQ(Logged([&] { EXPECT_TRUE(AddOutlookAddressBook(session)); }), "");
  EXPECT_EQ(Services("Work"), services);
  EXPECT_EQ(Values(section), before);
}

TEST_F(MapiSessionTest, EachFailureOfTheAddressBookSaysWhereItStopped) {
  struct Case {
    Call call;
    Fault fault;
    std::string logged;
  } cases[] = {
      {Call::MAPIAdminProfiles, {.result = mapi::S_OK}, "AddOutlookAddressBook: MAPIAdminProfiles failed\n"},
      {Call::AdminServices, {}, "AddOutlookAddressBook: AdminServices failed\n"},
      {Call::GetMsgServiceTable, {}, "AddOutlookAddressBook: GetMsgServiceTable failed\n"},
      {Call::SetColumns, {}, "AddOutlookAddressBook: SetColumns failed\n"},
      {Call::GetRowCount, {}, "AddOutlookAddressBook: QueryRows failed\n"},
      {Call::QueryRows, {}, "AddOutlookAddressBook: QueryRows failed\n"},
      {Call::CreateMsgService, {}, "AddOutlookAddressBook: CreateMsgServiceEx1 failed\n"},
      // Only S_OK counts: a warning is a failure too.
      {Call::ConfigureMsgService,
       {.result = mapi::MAPI_W_ERRORS_RETURNED},
       "AddOutlookAddressBook: ConfigureMsgService failed\n"},
  };
  ProfileSession session("Work");
  ASSERT_TRUE(CreateNewProfile(session));
  for (const auto& c : cases) {
    mapi::testing::SetFault(c.call, c.fault);
    EXPECT_EQ(Logged([&] { EXPECT_FALSE(AddOutlookAddressBook(session)); }), c.logged);
    mapi::testing::SetFault(c.call, std::nullopt);
    for (const auto& service : Services("Work")) {
      ASSERT_TRUE(DeleteRegSubKey(reg::HKEY_CURRENT_USER, kProfiles16 + std::string("Work"), service));
    }
  }
  EXPECT_EQ(Logged([&] { EXPECT_FALSE(AddOutlookAddressBook(ProfileSession("Absent"))); }),
            "AddOutlookAddressBook: AdminServices failed\n");
}

TEST_F(MapiSessionTest, TheNewServiceIsTheOneListedOnlyAfterItsCreation) {
  ProfileSession session("Work");
  ASSERT_TRUE(CreateNewProfile(session));
  MapiObject<mapi::IProfAdmin> admin;
  ASSERT_EQ(mapi::MAPIAdminProfiles(0, admin.out()), mapi::S_OK);
  MapiObject<mapi::IMsgServiceAdmin> services;
  ASSERT_EQ(admin->AdminServices("Work", nullptr, 0, 0, services.out()), mapi::S_OK);
  std::string section = kProfiles16 + std::string("Work\\");
  for (const char* name : {"MSPST MS", "CONTAB", "EMABLT"}) {
    mapi::MAPIUID uid{};
    ASSERT_TRUE(CreateMsgServiceEx1(services.get(), name, name, uid));
    std::string hex;
    for (auto b : uid.ab) hex += fmt::format("{:02x}", b);
    EXPECT_EQ(Get(section + hex, "001e3d09")->data, std::string(name) + '\0') << name;
  }
  EXPECT_EQ(Services("Work").size(), 3u);
}

TEST_F(MapiSessionTest, ClosingOutlookLogsTheSharedSessionOff) {
  MapiInitGuard guard;
  EXPECT_EQ(Logged([] { EXPECT_FALSE(CloseOutlook()); }), "MAPILogonEx failed\n");

  mapi::testing::SetMailClientRunning(true);
  EXPECT_EQ(Logged([] { EXPECT_TRUE(CloseOutlook()); }), "");
  EXPECT_FALSE(mapi::testing::MailClientRunning());

  mapi::testing::SetFault(Call::MAPILogonEx, Fault{.result = mapi::S_OK});
  EXPECT_EQ(Logged([] { EXPECT_FALSE(CloseOutlook()); }), "pMapiSession is NULL\n");
}

TEST_F(MapiSessionTest, OnlyTheThreeGuardedCallsHaveTheirExceptionsCaught) {
  mapi::testing::SetFault(Call::MAPIInitialize, Fault{.throws = true});
  EXPECT_EQ(Logged([] { ProfileSession session("Work"); }), "MAPIInitialize threw exception\n");
  mapi::testing::SetFault(Call::MAPIInitialize, std::nullopt);

  mapi::testing::SetFault(Call::MAPIUninitialize, Fault{.throws = true});
  EXPECT_EQ(Logged([] { ProfileSession session("Work"); }), "MAPIUninitialize threw an exception\n");
  mapi::testing::SetFault(Call::MAPIUninitialize, std::nullopt);
  mapi::MAPIUninitialize();

  ProfileSession session("Work");
  mapi::testing::SetFault(Call::CreateProfile, Fault{.throws = true});
  EXPECT_EQ(Logged([&] { EXPECT_FALSE(CreateNewProfile(session)); }), "CreateNewProfile threw exception\n");
}

TEST_F(MapiSessionTest, TheOutlookSwitchesOfTheAccountStep) {
  ProfileRegistryLocation location("Work", 16);
  std::string setup = "Software\\Microsoft\\Office\\16.0\\Outlook\\Setup";
  Set(reg::HKEY_CURRENT_USER, setup, {"ImportPRF", reg::REG_SZ, std::string("c:\\x.prf\0", 9)});
  RemoveImportPRF(location);
  EXPECT_EQ(Get(setup, "ImportPRF"), std::nullopt);
  SetQMEnable(location, 0);
  EXPECT_EQ(Get("Software\\Microsoft\\Office\\Common", "QMEnable"),
            (StoredValue{"QMEnable", reg::REG_DWORD, Dword(0)}));
  SetCreateWelcome(location);
  EXPECT_EQ(Get(setup, "CreateWelcome"), (StoredValue{"CreateWelcome", reg::REG_DWORD, Dword(0xFFFFFFFF)}));
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
