#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

#include "platform/dataprotect/crypt32.hpp"
#include "platform/fs/paths.hpp"
#include "platform/wts/wts.hpp"
#include "zxprofiler/windows_outlook_profiler/accounts.hpp"
#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"
#include "zxprofiler/windows_outlook_profiler/run_log.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace reg = platform::registry;
using reg::REG_BINARY;
using reg::REG_DWORD;
using reg::REG_SZ;

constexpr const char* kList = "{ED475418-B0D6-11D2-8C3B-00104B2A6676}";

ImapAccountSettings Settings() {
  ImapAccountSettings s;
  s.AccountName = "Zembrix Mail";
  s.YourName = "Ada";
  s.EmailAddress = "Ada@Example.com";
  s.IMAPServer = "imap.example.com";
  s.SMTPServer = "smtp.example.com";
  s.UserName = "ada";
  s.IMAPPassword = "imap-secret";
  s.ReplyEmail = "reply@example.com";
  s.Organization = "Org";
  s.SMTPLogonUsing = "ada-smtp";
  s.SMTPPassword = "smtp-secret";
  s.RootFolderPath = "INBOX";
  s.RememberPassword = 1;
  s.IMAPSSL = 1;  // the mail client takes the IMAP security from IMAPUseSSL alone
  s.SMTPSSL = 1;
  s.IMAPSpa = 0;
  s.SMTPAuth = 1;
  s.SMTPAuthUseSPA = 0;
  s.SMTPAuthRememberPass = 1;
  s.IMAPPort = 993;
  s.SMTPPort = 465;
  s.TimeOutSeconds = 900;
  s.SMTPAuthType = 2;
  s.ConnectionType = 0;
  s.SMTPSecureConnection = 0xFFFE;  // -2
  s.IMAPUseSSL = 0xFFFF;            // -1
  return s;
}

class ImapAccountTest : public MailProfileFixture {
 protected:
  void TearDown() override {
    platform::wts::RevertToSelf();
    platform::wts::testing::SetSystemPrivilege(false);
    platform::dataprotect::testing::SetProtectionFails(false);
    MailProfileFixture::TearDown();
  }

  std::string Manager() const { return location_.AccountManagerKey(); }
  std::string Account(const std::string& key) const { return Manager() + "\\" + key; }
  // An account the user made in the mail client: no marker.
  void UsersAccount(const std::string& key, const std::string& name, const char* server_value) {
    Set(reg::HKEY_CURRENT_USER, Account(key), {"Account Name", REG_BINARY, Utf16(name)});
    Set(reg::HKEY_CURRENT_USER, Account(key), {server_value, REG_BINARY, Utf16("mail.example.org")});
  }
  std::vector<AccountEntry> Listed(const std::string& kind) const {
    std::vector<AccountEntry> accounts{{"stale", "ffffffff"}};
    ListAccounts(location_, kind, accounts);
    return accounts;
  }
  // The names of the account's values, in the order they were first written.
  std::vector<std::string> Names(const std::string& key) const {
    std::vector<std::string> names;
    for (const auto& value : Values(Account(key))) names.push_back(value.name);
    return names;
  }

  ProfileRegistryLocation location_{"Zembrix", 16};
};

TEST_F(ImapAccountTest, ANewAccountHoldsTheValuesInTheMailClientsOrderAndForms) {
  ImapAccountSettings settings = Settings();
  ::testing::internal::CaptureStderr();
  WriteImapAccount(location_, settings);
  EXPECT_EQ(CapturedMessages(), "");

  EXPECT_EQ(Subkeys(Manager()), std::vector<std::string>{"00000001"});
  EXPECT_EQ(Get(Manager(), kList)->data, Dword(1));
  EXPECT_EQ(Get(Manager(), "NextAccountID"), (StoredValue{"NextAccountID", REG_DWORD, Dword(2)}));

  auto values = Values(Account("00000001"));
  std::vector<StoredValue> expected = {
      {"clsid", REG_SZ, std::string("{ED475412-B0D6-11D2-8C3B-00104B2A6676}") + '\0'},
      {"Account Name", REG_BINARY, Utf16("Zembrix Mail")},
      {"Display Name", REG_BINARY, Utf16("Ada")},
      {"Email", REG_BINARY, Utf16("Ada@Example.com")},
      {"IMAP Server", REG_BINARY, Utf16("imap.example.com")},
      {"SMTP Server", REG_BINARY, Utf16("smtp.example.com")},
      {"IMAP User", REG_BINARY, Utf16("ada")},
      {"Zembrix", REG_BINARY, Utf16("Ada@Example.com")},
      {"IMAP Password", REG_BINARY, "<protected>"},
      {"IMAP Remember Passwd", REG_DWORD, Dword(1)},
      {"IMAP Port", REG_DWORD, Dword(993)},
      {"SMTP Port", REG_DWORD, Dword(465)},
      {"IMAP Use SSL", REG_DWORD, Dword(0xFFFFFFFF)},
      {"SMTP Use SSL", REG_DWORD, Dword(1)},
      {"SMTP Secure Connection", REG_DWORD, Dword(0xFFFFFFFE)},
      {"Timeout", REG_DWORD, Dword(600)},
      {"IMAP Use SPA", REG_DWORD, Dword(0)},
      {"Reply Email", REG_BINARY, Utf16("reply@example.com")},
      {"Organization", REG_BINARY, Utf16("Org")},
      {"SMTP Password", REG_BINARY, "<protected>"},
      {"SMTP Use Auth", REG_DWORD, Dword(1)},
      {"SMTP Auth Method", REG_DWORD, Dword(2)},
      {"SMTP Use SPA", REG_DWORD, Dword(0)},
      {"SMTP Remember Passwd", REG_DWORD, Dword(1)},
      {"SMTP User", REG_BINARY, Utf16("ada-smtp")},
      {"Connection Type", REG_DWORD, Dword(0)},
      {"IMAP Folder Path", REG_BINARY, Utf16("INBOX")},
  };
  ASSERT_EQ(values.size(), expected.size());
  std::map<std::string, std::string> protected_values;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (expected[i].data == "<protected>") {
      ASSERT_GT(values[i].data.size(), 1u);
      EXPECT_EQ(values[i].data[0], '\x02');
      protected_values[values[i].name] = values[i].data.substr(1);
      values[i].data = "<protected>";
    }
    EXPECT_EQ(values[i], expected[i]) << i;
  }

  // The passwords open again for this identity, and for no other.
  EXPECT_EQ(Unprotected(protected_values["IMAP Password"]), Utf16("imap-secret"));
  EXPECT_EQ(Unprotected(protected_values["SMTP Password"]), Utf16("smtp-secret"));
  ::setenv("ZX_ACCOUNTS", "bob", 1);
  ::setenv("ZX_CONSOLE_STATE", (dir_ / "console").c_str(), 1);
  platform::fs::MapVolume("C:", dir_ / "c");
  platform::wts::testing::SetSystemPrivilege(true);
  ASSERT_TRUE(platform::wts::testing::SetConsole({1, "bob"}));
  platform::wts::HANDLE token = nullptr;
  ASSERT_TRUE(platform::wts::WTSQueryUserToken(1, &token));
  ASSERT_TRUE(platform::wts::ImpersonateLoggedOnUser(token));
  platform::wts::CloseHandle(token);
  EXPECT_EQ(Unprotected(protected_values["IMAP Password"]), std::nullopt);
  platform::wts::RevertToSelf();
  platform::fs::UnmapVolume("C:");
  ::unsetenv("ZX_ACCOUNTS");
  ::unsetenv("ZX_CONSOLE_STATE");
}

TEST_F(ImapAccountTest, NextAccountIdNamesTheKeyAndTheListEntry) {
  struct Case {
    reg::DWORD next;
    std::string key, entry;
    reg::DWORD after;
  } cases[] = {{10, "0000000a", "\x0a\0\0\0", 11}, {300, "0000012c", std::string("\x2c\x01\0\0", 4), 301}};
  for (const auto& c : cases) {
    ProfileRegistryLocation location("Profile" + std::to_string(c.next), 16);
    Set(reg::HKEY_CURRENT_USER, location.AccountManagerKey(), {"NextAccountID", REG_DWORD, Dword(c.next)});
    Set(reg::HKEY_CURRENT_USER, location.AccountManagerKey(), {kList, REG_BINARY, Dword(7)});
    AccountId id = AllocateAccountId(location);
    EXPECT_EQ(id.id, c.next);
    EXPECT_EQ(id.key_name, c.key);
    EXPECT_EQ(id.list_entry, std::string(c.entry.data(), 4));
    EXPECT_EQ(id.next, c.after);

    EXPECT_EQ(CreateImapAccount(location, "Zembrix Mail", "", "a@example.com", "imap", "smtp", "a"), c.key);
    EXPECT_EQ(Get(location.AccountManagerKey(), kList)->data, Dword(7) + std::string(c.entry.data(), 4));
    EXPECT_EQ(Get(location.AccountManagerKey(), "NextAccountID")->data, Dword(c.after));
  }
}

TEST_F(ImapAccountTest, TheProductsAccountIsReusedInAnyCaseAndKeepsItsPasswordsWhenNoneIsGiven) {
  WriteImapAccount(location_, Settings());
  auto list = Get(Manager(), kList);
  auto imap_password = Get(Account("00000001"), "IMAP Password");
  auto smtp_password = Get(Account("00000001"), "SMTP Password");

  ImapAccountSettings again = Settings();
  again.AccountName = "ZEMBRIX MAIL";
  again.IMAPPassword.clear();
  again.SMTPPassword.clear();
  again.IMAPPort = 143;
  WriteImapAccount(location_, again);

  EXPECT_EQ(Subkeys(Manager()), std::vector<std::string>{"00000001"});
  EXPECT_EQ(Get(Manager(), kList), list);
  EXPECT_EQ(Get(Manager(), "NextAccountID")->data, Dword(2));
  EXPECT_EQ(Get(Account("00000001"), "Account Name")->data, Utf16("ZEMBRIX MAIL"));
  EXPECT_EQ(Get(Account("00000001"), "IMAP Port")->data, Dword(143));
  EXPECT_EQ(Get(Account("00000001"), "IMAP Password"), imap_password);
  EXPECT_EQ(Get(Account("00000001"), "SMTP Password"), smtp_password);
}

TEST_F(ImapAccountTest, TheUsersOwnAccountsOfTheNameAreLeftAlone) {
  UsersAccount("00000001", "Zembrix Mail", "IMAP Server");
  UsersAccount("00000002", "zembrix mail", "POP3 Server");
  Set(reg::HKEY_CURRENT_USER, Manager(), {"NextAccountID", REG_DWORD, Dword(3)});
  Set(reg::HKEY_CURRENT_USER, Manager(), {kList, REG_BINARY, Dword(1) + Dword(2)});
  auto imap = Values(Account("00000001"));
  auto pop3 = Values(Account("00000002"));

  WriteImapAccount(location_, Settings());
  WriteImapAccount(location_, Settings());

  EXPECT_EQ(Values(Account("00000001")), imap);
  EXPECT_EQ(Values(Account("00000002")), pop3);
  EXPECT_EQ(Subkeys(Manager()), (std::vector<std::string>{"00000001", "00000002", "00000003"}));
  EXPECT_EQ(Get(Manager(), kList)->data, Dword(1) + Dword(2) + Dword(3));
  EXPECT_EQ(Get(Account("00000003"), "Zembrix")->data, Utf16("Ada@Example.com"));
}

TEST_F(ImapAccountTest, EmptyAndNonAsciiNamesAreFoundAgain) {
  for (std::string name : {"", "Zembrix Müller"}) {
    ProfileRegistryLocation location("P" + std::to_string(name.size()), 16);
    ImapAccountSettings settings = Settings();
    settings.AccountName = name;
    WriteImapAccount(location, settings);
    settings.IMAPPort = 143;
    WriteImapAccount(location, settings);
    EXPECT_EQ(Subkeys(location.AccountManagerKey()), std::vector<std::string>{"00000001"}) << name;
    EXPECT_EQ(Get(location.AccountManagerKey() + "\\00000001", "IMAP Port")->data, Dword(143)) << name;
  }
}

TEST_F(ImapAccountTest, APasswordThatCannotBeSealedIsStoredAsNothing) {
  platform::dataprotect::testing::SetProtectionFails(true);
  ::testing::internal::CaptureStderr();
  WriteImapAccount(location_, Settings());
  EXPECT_EQ(CapturedMessages(), "");
  EXPECT_EQ(Get(Account("00000001"), "IMAP Password"), (StoredValue{"IMAP Password", REG_BINARY, ""}));
  EXPECT_EQ(Get(Account("00000001"), "SMTP Password"), (StoredValue{"SMTP Password", REG_BINARY, ""}));
  for (const auto& value : Values(Account("00000001"))) {
    EXPECT_EQ(value.data.find("secret"), std::string::npos) << value.name;
    EXPECT_EQ(value.data.find(Utf16("imap-secret").substr(0, 10)), std::string::npos) << value.name;
  }
}

TEST_F(ImapAccountTest, AccountsAreListedByKind) {
  Set(reg::HKEY_CURRENT_USER, Account("00000001"), {"Service Name", REG_BINARY, Utf16("MSEMS")});
  Set(reg::HKEY_CURRENT_USER, Account("00000001"), {"Account Name", REG_BINARY, Utf16("Exchange")});
  UsersAccount("00000002", "Home", "POP3 Server");
  UsersAccount("00000003", "Work", "IMAP Server");
  UsersAccount("00000004", "Web", "HTTP User");
  Set(reg::HKEY_CURRENT_USER, Account("00000005"), {"Account Name", REG_BINARY, Utf16("Fax Mail Transport")});

  struct Case {
    std::string kind;
    std::vector<std::string> keys;
  } cases[] = {{"MSEMS", {"00000001"}},
               {"POP3", {"00000002"}},
               {"IMAP", {"00000003"}},
               {"HTTP", {"00000004"}},
               {"FAX", {"00000005"}},
               {"OTHER", {"00000001", "00000002", "00000003", "00000004", "00000005"}},
               {"imap", {}}};
  for (const auto& c : cases) {
    std::vector<std::string> keys;
    for (const auto& account : Listed(c.kind)) keys.push_back(account.key);
    EXPECT_EQ(keys, c.keys) << c.kind;
  }
  EXPECT_EQ(Listed("IMAP")[0].name, "Work");
}

TEST_F(ImapAccountTest, TheAccountStepSetsTheProfileUp) {
  struct Case {
    int version;
    std::string default_key;
  } cases[] = {{16, "Software\\Microsoft\\Office\\16.0\\Outlook"},
               {14, "Software\\Microsoft\\Windows NT\\CurrentVersion\\Windows Messaging Subsystem\\Profiles"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    Outlook(c.version);
    ProfilerConfig config;
    config.Environment.OutlookVersion = c.version;
    config.Account = Settings();
    std::string setup = "Software\\Microsoft\\Office\\" + std::to_string(c.version) + ".0\\Outlook\\Setup";
    Set(reg::HKEY_CURRENT_USER, setup, {"ImportPRF", REG_SZ, std::string("x\0", 2)});
    std::string before = RunDateText();
    {
      ProfileSession session("Zembrix");
      ASSERT_TRUE(CreateNewProfile(session));
      ASSERT_TRUE(AddOutlookAddressBook(session));
      ApplyAccountToProfile(session, config);
    }
    std::string profile = ProfilesKeyForVersion(c.version) + "Zembrix";
    EXPECT_EQ(Get(c.default_key, "DefaultProfile")->data, std::string("Zembrix\0", 8));
    EXPECT_EQ(Get("Software\\Microsoft\\Exchange\\Client\\Options", "PickLogonProfile")->data, std::string("0\0", 2));
    EXPECT_EQ(Get(setup, "ImportPRF"), std::nullopt);
    EXPECT_EQ(Get(setup, "CreateWelcome")->data, Dword(0xFFFFFFFF));
    EXPECT_EQ(Get("Software\\Microsoft\\Office\\Common", "QMEnable")->data, Dword(0));
    auto stamp = Get(profile, "ZembrixProfiler");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->type, REG_SZ);
    // The run's date, taken while the step ran.
    EXPECT_TRUE(stamp->data == before + '\0' || stamp->data == RunDateText() + '\0') << stamp->data;
    EXPECT_EQ(Get(profile + "\\9375CFF0413111d3B88A00104B2A6676\\00000001", "Zembrix")->data, Utf16("Ada@Example.com"));
  }
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
