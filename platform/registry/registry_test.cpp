#include "platform/registry/registry.hpp"

#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "platform/registry/key_contents.hpp"
#include "platform/registry/scoped_key.hpp"
#include "platform/registry/testing.hpp"
#include "platform/wts/wts.hpp"

namespace zx::platform::registry {
namespace {

using namespace std::chrono_literals;

// Every test starts from an empty registry of its own, kept in a file so that regtool shares it.
class RegistryTest : public ::testing::Test {
 protected:
  static HKEY Create(HKEY root, const std::string& path, REGSAM sam = KEY_READ | KEY_WRITE) {
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, sam, nullptr, &key, nullptr),
              0);
    return key;
  }
  static void SetText(HKEY root, const std::string& path, const std::string& name, std::string data,
                      REGSAM view = 0) {
    HKEY key = Create(root, path, KEY_WRITE | view);
    ASSERT_EQ(RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()),
                             static_cast<DWORD>(data.size())),
              0);
    RegCloseKey(key);
  }
  static LSTATUS Read(HKEY root, const std::string& path, const std::string& name, std::string& data,
                      DWORD* type = nullptr, REGSAM view = 0) {
    HKEY key = nullptr;
    if (auto r = RegOpenKeyExA(root, path.c_str(), 0, KEY_READ | view, &key); r != 0) return r;
    DWORD size = 0;
    LSTATUS r = RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size);
    if (r == 0) {
      data.assign(size, '\0');
      r = RegQueryValueExA(key, name.c_str(), nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size);
    }
    RegCloseKey(key);
    return r;
  }
  static std::string Regtool(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), ZX_REGTOOL);
    return testing::RunTool(args, env);
  }

  testing::TestRegistry registry_;
  const zx::testing::TestDir& dir_ = registry_.dir();
};

TEST_F(RegistryTest, NamesAreCaseBlindAndValuesKeepTheirBytes) {
  SetText(HKEY_CURRENT_USER, "Software\\Zembrix\\Mail", "Name", std::string("ab", 2));  // no NUL
  std::string data;
  DWORD type = 0;
  ASSERT_EQ(Read(HKEY_CURRENT_USER, "SOFTWARE\\zembrix\\MAIL", "NAME", data, &type), 0);
  EXPECT_EQ(data, "ab");
  EXPECT_EQ(type, REG_SZ);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Zembrix\\Mail", "Other", data), 2);
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Nothing", "Name", data), 2);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Zembrix\\Mail", 0, KEY_READ, &key), 0);
  char small[1];
  DWORD size = sizeof small;
  EXPECT_EQ(RegQueryValueExA(key, "Name", nullptr, nullptr, reinterpret_cast<BYTE*>(small), &size), 234);
  EXPECT_EQ(size, 2u);
  RegCloseKey(key);
}

// Text values are kept in UTF-16 whichever function set them: a value set narrow reads wide, and
// one set wide reads narrow, with every NUL where it was; other types keep their bytes.
TEST_F(RegistryTest, TextSetNarrowReadsWideAndBack) {
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Round");
  auto setA = [&](const char* name, DWORD type, const std::string& data) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
  };
  auto setW = [&](const char16_t* name, DWORD type, const std::u16string& data) {
    return RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size() * sizeof(char16_t)));
  };
  auto readA = [&](const char* name) {
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size), 0) << name;
    std::string data(size, '\0');
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size), 0) << name;
    return data.substr(0, size);
  };
  auto readW = [&](const char16_t* name) {
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, nullptr, &size), 0);
    std::u16string data(size / 2, u'\0');
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size), 0);
    return data.substr(0, size / 2);
  };
  ASSERT_EQ(setA("ProxyServer", REG_SZ, std::string("127.0.0.1:1\0", 12)), 0);
  EXPECT_EQ(readW(u"ProxyServer"), std::u16string(u"127.0.0.1:1\0", 12));
  EXPECT_EQ(readA("ProxyServer"), std::string("127.0.0.1:1\0", 12));
  ASSERT_EQ(setW(u"Name", REG_EXPAND_SZ, std::u16string(u"Gr\u00fc\u00dfe %USERPROFILE%\0", 20)), 0);
  EXPECT_EQ(readA("Name"), std::string("Gr\xc3\xbc\xc3\x9f" "e %USERPROFILE%\0", 22));
  ASSERT_EQ(setA("List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)), 0);
  EXPECT_EQ(readW(u"List"), std::u16string(u"a\0bc\0\0", 6));
  // Bytes that are no UTF-8 read as U+FFFD; a number or a blob is never converted.
  ASSERT_EQ(setA("Odd", REG_SZ, "x\xff"), 0);
  EXPECT_EQ(readW(u"Odd"), u"x\ufffd");
  ASSERT_EQ(setA("Blob", REG_BINARY, std::string("a\0\xff", 3)), 0);
  EXPECT_EQ(readA("Blob"), std::string("a\0\xff", 3));
  RegCloseKey(key);

  // A value that regtool sets is what a program that reads it wide gets.
  Regtool({"set", "HKCU\\Software\\Round", "Tool", "REG_SZ", "127.0.0.1:1"});
  HKEY again = Create(HKEY_CURRENT_USER, "Software\\Round", KEY_READ);
  key = again;
  EXPECT_EQ(readW(u"Tool"), std::u16string(u"127.0.0.1:1\0", 12));
  RegCloseKey(again);
}

TEST_F(RegistryTest, HandlesCarryTheirRights) {
  SetText(HKEY_CURRENT_USER, "Software\\Zembrix", "A", "1");
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Zembrix", 0, KEY_QUERY_VALUE, &key), 0);
  std::string one = "2";
  EXPECT_EQ(RegSetValueExA(key, "A", 0, REG_SZ, reinterpret_cast<const BYTE*>(one.data()), 1), 5);
  char name[16];
  DWORD chars = sizeof name;
  EXPECT_EQ(RegEnumKeyExA(key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), 5);
  EXPECT_EQ(RegDeleteValueA(key, "A"), 5);
  RegCloseKey(key);
  EXPECT_EQ(RegCloseKey(key), 6);
}

TEST_F(RegistryTest, SubkeysEnumerateByNameAndKeysWithSubkeysStay) {
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Profiles\\beta\\inner"));
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\Profiles\\Alpha"));
  HKEY key = Create(HKEY_CURRENT_USER, "Software\\Profiles");
  DWORD count = 0;
  ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr),
            0);
  EXPECT_EQ(count, 2u);
  std::vector<std::string> names;
  char name[255];
  for (DWORD i = 0;; ++i) {
    DWORD chars = sizeof name;
    auto r = RegEnumKeyExA(key, i, name, &chars, nullptr, nullptr, nullptr, nullptr);
    if (r != 0) {
      EXPECT_EQ(r, ERROR_NO_MORE_ITEMS);
      break;
    }
    names.emplace_back(name, chars);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(RegDeleteKeyA(key, "BETA"), 5);  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(key, "beta\\inner"), 0);
  EXPECT_EQ(RegDeleteKeyA(key, "beta"), 0);
  EXPECT_EQ(RegDeleteKeyA(key, "beta"), 2);
  RegCloseKey(key);
}

TEST_F(RegistryTest, KeyContentsListEveryNameAndValueAsStored) {
  std::string long_name(300, 'v');
  SetText(HKEY_CURRENT_USER, "Software\\List", long_name, std::string("one\0", 4));
  SetText(HKEY_CURRENT_USER, "Software\\List", "", "");
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\List\\beta"));
  RegCloseKey(Create(HKEY_CURRENT_USER, "Software\\List\\Alpha"));
  ScopedKey key;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\List", 0, KEY_READ, key.out()), 0);
  EXPECT_EQ(Subkeys(key.get()), (std::vector<std::string>{"Alpha", "beta"}));
  EXPECT_EQ(Values(key.get()), (std::vector<Value>{{long_name, REG_SZ, std::string("one\0", 4)}, {"", REG_SZ, ""}}));

  ScopedKey unreadable;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\List", 0, KEY_SET_VALUE, unreadable.out()), 0);
  EXPECT_TRUE(Subkeys(unreadable.get()).empty());
  EXPECT_TRUE(Values(unreadable.get()).empty());
}

TEST_F(RegistryTest, DeleteTreeTakesEverythingBelowThroughItsView) {
  for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\a\\b", "V", "x", view);
    SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\c", "V", "x", view);
  }
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", KEY_WOW64_32KEY), 0);
  std::string data;
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", "", data, nullptr, KEY_WOW64_32KEY), 2);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\a\\b", "V", data, nullptr, KEY_WOW64_64KEY), 0);
  EXPECT_EQ(DeleteTree(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree", KEY_WOW64_32KEY), 2);

  HKEY tree = Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree");
  EXPECT_EQ(DeleteTree(tree, "a"), 0);
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tree\\c", "V", data), 0);
  RegCloseKey(tree);
}

TEST_F(RegistryTest, MachineChangesNeedAnAdministrator) {
  ::setenv("ZX_ADMIN", "0", 1);
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrix", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            5);
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ | KEY_WRITE, &key), 5);
  std::string data = "x";
  EXPECT_EQ(RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.data()), 1), 5);
  // Classes live under the machine.
  EXPECT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "Outlook.Application", 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                            nullptr),
            5);
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key), 0);
  RegCloseKey(key);

  ::setenv("ZX_ADMIN", "1", 1);
  SetText(HKEY_CLASSES_ROOT, "Outlook.Application\\CurVer", "", "Outlook.Application.16");
  std::string read;
  ASSERT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Outlook.Application\\CurVer", "", read), 0);
  EXPECT_EQ(read, "Outlook.Application.16");
}

TEST_F(RegistryTest, TheThirtyTwoBitViewIsWow6432Node) {
  SetText(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook", "Bitness", "x86", KEY_WOW64_32KEY);
  std::string data;
  EXPECT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook", "Bitness", data, nullptr,
                 KEY_WOW64_64KEY),
            2);
  ASSERT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Office\\16.0\\Outlook", "Bitness", data, nullptr,
                 KEY_WOW64_32KEY),
            0);
  EXPECT_EQ(data, "x86");
  ASSERT_EQ(Read(HKEY_LOCAL_MACHINE, "SOFTWARE\\WOW6432Node\\Microsoft\\Office\\16.0\\Outlook", "Bitness", data), 0);
}

TEST_F(RegistryTest, CurrentUserIsTheThreadsUser) {
  SetText(HKEY_CURRENT_USER, "Software\\Who", "Name", "owner");
  wts::testing::SetSystemPrivilege(true);
  ::setenv("ZX_CONSOLE_STATE", (dir_ / "console").c_str(), 1);
  ASSERT_TRUE(wts::testing::SetConsole({1, "carol"}));
  win32::HANDLE token = nullptr;
  ASSERT_TRUE(wts::WTSQueryUserToken(1, &token));
  ASSERT_TRUE(wts::ImpersonateLoggedOnUser(token));
  std::string data;
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Who", "Name", data), 2);
  SetText(HKEY_CURRENT_USER, "Software\\Who", "Name", "carol's");
  HKEY hive = nullptr;
  ASSERT_EQ(RegOpenCurrentUser(KEY_READ, &hive), 0);
  ASSERT_EQ(Read(hive, "Software\\Who", "Name", data), 0);
  EXPECT_EQ(data, "carol's");
  RegCloseKey(hive);
  wts::RevertToSelf();
  wts::CloseHandle(token);
  wts::testing::SetSystemPrivilege(false);
  ::unsetenv("ZX_CONSOLE_STATE");
  ASSERT_EQ(Read(HKEY_CURRENT_USER, "Software\\Who", "Name", data), 0);
  EXPECT_EQ(data, "owner");
  EXPECT_EQ(Regtool({"--user", "carol", "get", "HKCU\\Software\\Who", "Name"}), "carol's\n");
}

TEST_F(RegistryTest, RegtoolSharesTheTreeThroughTheFile) {
  Regtool({"set", "HKCU\\Software\\Tool", "Count", "REG_DWORD", "31"});
  Regtool({"set", "HKCU\\Software\\Tool", "Blob", "REG_BINARY", "0a1B"});
  Regtool({"set", "HKCU\\Software\\Tool", "", "REG_SZ", "default"});
  std::string data;
  DWORD type = 0;
  ASSERT_EQ(Read(HKEY_CURRENT_USER, "Software\\Tool", "Count", data, &type), 0);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(data, std::string("\x1f\0\0\0", 4));
  ASSERT_EQ(Read(HKEY_CURRENT_USER, "Software\\Tool", "", data), 0);
  EXPECT_EQ(data, std::string("default\0", 8));

  SetText(HKEY_CURRENT_USER, "Software\\Tool\\Sub", "Text", "hello");
  EXPECT_EQ(Regtool({"dump", "HKCU\\Software\\Tool"}),
            "HKEY_CURRENT_USER\\Software\\Tool\n"
            "    Count\tREG_DWORD\t31\n"
            "    Blob\tREG_BINARY\t0a1b\n"
            "    (Default)\tREG_SZ\tdefault\n"
            "HKEY_CURRENT_USER\\Software\\Tool\\Sub\n"
            "    Text\tREG_SZ\thello\n");
  Regtool({"delete", "HKCU\\Software\\Tool", "Count"});
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Tool", "Count", data), 2);
  Regtool({"delete", "HKCU\\Software\\Tool"});
  EXPECT_EQ(Read(HKEY_CURRENT_USER, "Software\\Tool", "", data), 2);

  auto child = ChildProcess::Start({ZX_REGTOOL, "set", "HKLM\\SOFTWARE\\Tool", "A", "REG_SZ", "x"},
                                   {.env = {"ZX_ADMIN=0"}, .mergeStderr = true});
  ASSERT_TRUE(child);
  EXPECT_TRUE((*child)->WaitForLine("error 5", 10s));
  EXPECT_EQ((*child)->Wait(), 1);
}

}  // namespace
}  // namespace zx::platform::registry
