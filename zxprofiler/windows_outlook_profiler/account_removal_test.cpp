#include "zxprofiler/windows_outlook_profiler/account_removal.hpp"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/win32/testing.hpp"
#include "zxprofiler/windows_outlook_profiler/accounts.hpp"
#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace reg = platform::registry;
namespace stdfs = std::filesystem;
using reg::REG_BINARY;

std::string Ids(std::initializer_list<platform::registry::DWORD> ids) {
  std::string list;
  for (auto id : ids) list += Dword(id);
  return list;
}

// Profiles with the accounts, sections, data files and signatures the mail client keeps, in a
// user profile folder C:\Users\u1.
class AccountRemovalTest : public MailProfileFixture {
 protected:
  AccountRemovalTest() {
    ::setenv("USERPROFILE", "C:\\Users\\u1", 1);
    stdfs::create_directories(win_.N(kOutlookFolder));
    stdfs::create_directories(win_.N(kSignatures));
  }
  ~AccountRemovalTest() override { ::unsetenv("USERPROFILE"); }

  static constexpr const char* kOutlookFolder = "Users/u1/AppData/Local/Microsoft/Outlook";
  static constexpr const char* kSignatures = "Users/u1/Application Data/Microsoft/Signatures";

  std::string Manager() const { return location_.AccountManagerKey(); }
  std::string Account(const std::string& key) const { return Manager() + "\\" + key; }
  std::string Section(const std::string& uid) const { return location_.ProfileKey() + "\\" + uid; }

  // An IMAP account under `key` with its three sections (named after `n`), its data file and its
  // signature, as the mail client completes it; `marker` is the product's, none for the user's.
  void MailAccount(const std::string& key, const std::string& name, std::optional<std::string> marker, char n,
                   const std::string& data_file, const std::string& signature) {
    Set(reg::HKEY_CURRENT_USER, Account(key), {"Account Name", REG_BINARY, Utf16(name)});
    Set(reg::HKEY_CURRENT_USER, Account(key), {"IMAP Server", REG_BINARY, Utf16("imap.example.com")});
    if (marker) Set(reg::HKEY_CURRENT_USER, Account(key), {kMarker, REG_BINARY, Utf16(*marker)});
    Set(reg::HKEY_CURRENT_USER, Account(key), {"Service UID", REG_BINARY, std::string(16, n)});
    Set(reg::HKEY_CURRENT_USER, Account(key), {"Preferences UID", REG_BINARY, std::string(16, char(n + 1))});
    Set(reg::HKEY_CURRENT_USER, Section(Uid(n)), {"01023d00", REG_BINARY, std::string(16, char(n + 2))});
    Set(reg::HKEY_CURRENT_USER, Section(Uid(char(n + 1))), {"00033009", reg::REG_DWORD, Dword(1)});
    Set(reg::HKEY_CURRENT_USER, Section(Uid(char(n + 2))), {"001f6700", REG_BINARY, Utf16(data_file)});
    if (!signature.empty()) {
      Set(reg::HKEY_CURRENT_USER, Account(key), {"New Signature", REG_BINARY, Utf16(signature)});
      stdfs::create_directories(win_.N(std::string(kSignatures) + "/" + signature + "_files"));
      win_.volumes().Put(std::string(kSignatures) + "/" + signature + "_files/image001.png", "png");
      for (const char* ending : {".htm", ".rtf", ".txt"}) {
        win_.volumes().Put(std::string(kSignatures) + "/" + signature + ending, "sig");
      }
    }
  }
  // The section key's name for 16 bytes of n.
  static std::string Uid(char n) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(n));
    std::string uid;
    for (int i = 0; i < 16; ++i) uid += hex;
    return uid;
  }
  bool SignatureLeft(const std::string& name) const {
    for (const char* ending : {"_files", ".htm", ".rtf", ".txt"}) {
      if (stdfs::exists(win_.N(std::string(kSignatures) + "/" + name + ending))) return true;
    }
    return false;
  }
  void List(std::initializer_list<platform::registry::DWORD> ids) {
    Set(reg::HKEY_CURRENT_USER, Manager(), {kAccountList, REG_BINARY, Ids(ids)});
  }

  platform::win32::testing::TempWindows win_;
  ProfileRegistryLocation location_{"Zembrix", 16};
};

TEST_F(AccountRemovalTest, TheProductsAccountGoesWithAllThatIsItsAndTheUsersOwnOfTheSameNameStays) {
  win_.volumes().Put(std::string(kOutlookFolder) + "/mine.pst", "mine");
  win_.volumes().Put(std::string(kOutlookFolder) + "/ann@example.com.ost", "ost");
  win_.volumes().Put(std::string(kSignatures) + "/Other.txt", "other");
  MailAccount("00000001", "Zembrix Mail", std::nullopt, 0x10, "C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\mine.pst",
              "Mine");
  MailAccount("00000002", "zembrix mail", "Ann@Example.com", 0x20,
              "C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\ann@example.com.ost", "Zembrix");
  Set(reg::HKEY_CURRENT_USER, Account("00000003"), {"Account Name", REG_BINARY, Utf16("Outlook Address Book")});
  List({1, 2, 3});

  std::string log;
  bool gone = false;
  log = Logged([&] { gone = IMAP_DeleteZembrixAccounts(location_, "ann@example.com"); });
  EXPECT_TRUE(gone);
  EXPECT_EQ(log,
            "IMAP_DeleteZembrixAccounts: ann@example.com\n"
            "\tRegular Account\n"
            "\tZembrix Account\n"
            "\t\tFound Email: Zembrix:Ann@Example.com\n"
            "IMAP_DeleteAccount: zembrix mail\n"
            "\t\t\tDeleted\n");
  EXPECT_EQ(Subkeys(Manager()), (std::vector<std::string>{"00000001", "00000003"}));
  EXPECT_EQ(Get(Manager(), kAccountList)->data, Ids({1, 3}));
  for (char n : {0x20, 0x21, 0x22}) EXPECT_TRUE(Values(Section(Uid(n))).empty()) << Uid(n);
  for (char n : {0x10, 0x11, 0x12}) EXPECT_FALSE(Values(Section(Uid(n))).empty()) << Uid(n);
  EXPECT_FALSE(stdfs::exists(win_.N(std::string(kOutlookFolder) + "/ann@example.com.ost")));
  EXPECT_EQ(win_.volumes().Get(std::string(kOutlookFolder) + "/mine.pst"), "mine");
  EXPECT_FALSE(SignatureLeft("Zembrix"));
  EXPECT_TRUE(SignatureLeft("Mine"));
  EXPECT_EQ(win_.volumes().Get(std::string(kSignatures) + "/Other.txt"), "other");
}

TEST_F(AccountRemovalTest, AddressesMatchInEitherCaseAndOnlyAMatchingAccountGoes) {
  MailAccount("00000001", "Zembrix", "ann@example.com", 0x10, "", "");
  MailAccount("00000002", "Zembrix", "ANN@example.com", 0x20, "", "");
  MailAccount("00000003", "Zembrix", "bob@example.com", 0x30, "", "");
  List({1, 2, 3});
  std::string log = Logged([&] { EXPECT_TRUE(IMAP_DeleteZembrixAccounts(location_, "Ann@Example.COM")); });
  EXPECT_EQ(log,
            "IMAP_DeleteZembrixAccounts: Ann@Example.COM\n"
            "\tZembrix Account\n\t\tFound Email: Zembrix:ann@example.com\nIMAP_DeleteAccount: Zembrix\n\t\t\tDeleted\n"
            "\tZembrix Account\n\t\tFound Email: Zembrix:ANN@example.com\nIMAP_DeleteAccount: Zembrix\n\t\t\tDeleted\n"
            "\tZembrix Account\n\t\tFound Email: Zembrix:bob@example.com\n\t\t\tEmail Address doesn't match\n");
  EXPECT_EQ(Subkeys(Manager()), (std::vector<std::string>{"00000003"}));
  EXPECT_EQ(Get(Manager(), kAccountList)->data, Ids({3}));

  // The empty address is no one's.
  log = Logged([&] { EXPECT_TRUE(IMAP_DeleteZembrixAccounts(location_, "")); });
  EXPECT_EQ(log, "IMAP_DeleteZembrixAccounts: \n\tZembrix Account\n\t\tFound Email: Zembrix:bob@example.com\n"
                 "\t\t\tEmail Address doesn't match\n");
  EXPECT_EQ(Subkeys(Manager()), (std::vector<std::string>{"00000003"}));
}

TEST_F(AccountRemovalTest, AProfileWithoutAccountsLogsOnlyItsFirstLine) {
  EXPECT_EQ(Logged([&] { EXPECT_TRUE(IMAP_DeleteZembrixAccounts(location_, "ann@example.com")); }),
            "IMAP_DeleteZembrixAccounts: ann@example.com\n");
}

TEST_F(AccountRemovalTest, TheListLosesTheIdsFirstEntryOnly) {
  struct Case {
    std::string list;
    std::uint32_t id;
    std::string left;
  } cases[] = {{Ids({1, 2, 3}), 2, Ids({1, 3})},
               {Ids({2, 2}), 2, Ids({2})},
               {Ids({1, 3}), 2, Ids({1, 3})},
               {"", 2, ""},
               // Entries are whole four-byte steps: bytes that only straddle two entries are no match.
               {Ids({0x02000000, 0x00000000}), 2, Ids({0x02000000, 0x00000000})}};
  for (const auto& c : cases) EXPECT_EQ(RemoveAccountIdFromList(c.list, c.id), c.left);

  // Written back even when it had no such entry; a missing list becomes an empty value.
  MailAccount("00000002", "Zembrix", "ann@example.com", 0x20, "", "");
  IMAP_DeleteZembrixAccounts(location_, "ann@example.com");
  auto list = Get(Manager(), kAccountList);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->type, REG_BINARY);
  EXPECT_EQ(list->data, "");
}

TEST_F(AccountRemovalTest, FilesTheStoredValuesPointOutsideTheUsersOwnStay) {
  stdfs::create_directories(win_.N("Shared"));
  win_.volumes().Put("Shared/data.pst", "shared");
  win_.volumes().Put(std::string(kOutlookFolder) + "/notes.txt", "notes");
  win_.volumes().Put(std::string(kOutlookFolder) + "/real.ost", "real");
  stdfs::create_symlink(win_.N(std::string(kOutlookFolder) + "/real.ost"), win_.N(std::string(kOutlookFolder) + "/link.ost"));
  stdfs::create_directory_symlink(win_.N("Shared"), win_.N(std::string(kOutlookFolder) + "/away"));
  win_.volumes().Put("Users/keep.txt", "keep");
  struct Case {
    std::string data_file, signature, logged;
  } cases[] = {
      {"C:\\Shared\\data.pst", "", "\t\t\tData file left in place: C:\\Shared\\data.pst\n"},
      {"C:\\Users\\u1\\..\\..\\Shared\\data.pst", "", "\t\t\tData file left in place: C:\\Users\\u1\\..\\..\\Shared\\data.pst\n"},
      {"C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\away\\data.pst", "",
       "\t\t\tData file left in place: C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\away\\data.pst\n"},
      {"C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\notes.txt", "",
       "\t\t\tData file left in place: C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\notes.txt\n"},
      {"C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\link.ost", "",
       "\t\t\tData file left in place: C:\\Users\\u1\\AppData\\Local\\Microsoft\\Outlook\\link.ost\n"},
      {"", "..\\..\\..\\..\\keep", "\t\t\tSignature left in place: ..\\..\\..\\..\\keep\n"},
      {"", "C:\\Users\\keep", "\t\t\tSignature left in place: C:\\Users\\keep\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data_file + c.signature);
    MailAccount("00000001", "Zembrix", "ann@example.com", 0x10, c.data_file, "");
    if (!c.signature.empty()) Set(reg::HKEY_CURRENT_USER, Account("00000001"), {"New Signature", REG_BINARY, Utf16(c.signature)});
    std::string log = Logged([&] { EXPECT_TRUE(IMAP_DeleteZembrixAccounts(location_, "ann@example.com")); });
    EXPECT_NE(log.find("IMAP_DeleteAccount: Zembrix\n" + c.logged + "\t\t\tDeleted\n"), std::string::npos) << log;
    EXPECT_TRUE(Subkeys(Manager()).empty());
  }
  EXPECT_EQ(win_.volumes().Get("Shared/data.pst"), "shared");
  EXPECT_EQ(win_.volumes().Get(std::string(kOutlookFolder) + "/notes.txt"), "notes");
  EXPECT_EQ(win_.volumes().Get(std::string(kOutlookFolder) + "/real.ost"), "real");
  EXPECT_TRUE(stdfs::is_symlink(win_.N(std::string(kOutlookFolder) + "/link.ost")));
  EXPECT_EQ(win_.volumes().Get("Users/keep.txt"), "keep");
}

TEST_F(AccountRemovalTest, AnAccountKeyThatCannotBeDeletedIsReported) {
  MailAccount("00000001", "Zembrix", "ann@example.com", 0x10, "", "");
  Set(reg::HKEY_CURRENT_USER, Account("00000001") + "\\Extra", {"x", reg::REG_DWORD, Dword(1)});
  EXPECT_FALSE(IMAP_DeleteZembrixAccounts(location_, "ann@example.com"));
  EXPECT_EQ(Subkeys(Manager()), (std::vector<std::string>{"00000001"}));
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
