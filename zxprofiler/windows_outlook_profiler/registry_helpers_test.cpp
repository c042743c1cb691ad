#include "zxprofiler/windows_outlook_profiler/registry_helpers.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "zxprofiler/windows_outlook_profiler/profiler_testing.hpp"

namespace zx::zxprofiler::windows_outlook_profiler {
namespace {

namespace reg = platform::registry;
using reg::HKEY_CURRENT_USER;
using reg::HKEY_LOCAL_MACHINE;

class RegistryHelpersTest : public RegistryFixture {
 protected:
  // The value's type and bytes as the registry keeps them.
  static std::pair<DWORD, std::string> Stored(HKEY root, const std::string& path, const std::string& name) {
    HKEY key = nullptr;
    if (reg::RegOpenKeyExA(root, path.c_str(), 0, reg::KEY_READ, &key) != 0) return {0, "<no key>"};
    DWORD type = 0, size = 0;
    std::string data;
    if (reg::RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) == 0) {
      data.assign(size, '\0');
      reg::RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
    } else {
      data = "<no value>";
    }
    reg::RegCloseKey(key);
    return {type, data};
  }
  static void SetRaw(const std::string& path, const std::string& name, DWORD type, const std::string& data) {
    HKEY key = nullptr;
    ASSERT_EQ(reg::RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, reg::KEY_WRITE, nullptr, &key,
                                   nullptr),
              0);
    reg::RegSetValueExA(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                        static_cast<DWORD>(data.size()));
    reg::RegCloseKey(key);
  }
  static std::string Text(const std::string& path, const std::string& name, const char* format) {
    std::string out;
    int status = ReadRegValueText(HKEY_CURRENT_USER, path, name, out, format);
    return status == kReadOk ? out : "<status " + std::to_string(status) + ">";
  }
};

TEST_F(RegistryHelpersTest, NormalizeKeyPathDropsOneBackslashAtEachEnd) {
  struct Case {
    std::string in, out;
  } cases[] = {{"Software\\Zembrix\\", "Software\\Zembrix"}, {"\\Software\\Zembrix", "Software\\Zembrix"},
               {"Software\\Zembrix", "Software\\Zembrix"},   {"Software\\Zembrix\\\\", "Software\\Zembrix\\"},
               {"\\Software\\Zembrix\\", "Software\\Zembrix"}, {"\\", ""},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(NormalizeKeyPath(c.in), c.out) << c.in;

  ASSERT_TRUE(WriteRegString(HKEY_CURRENT_USER, "Software\\Zembrix\\", "Name", "one"));
  for (const char* path : {"Software\\Zembrix\\", "\\Software\\Zembrix", "Software\\Zembrix"}) {
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, path, "Name"), "one") << path;
  }
}

TEST_F(RegistryHelpersTest, WritersCreateLowerKeysButNeverTheFirstComponent) {
  ASSERT_TRUE(WriteRegDword(HKEY_CURRENT_USER, "Software\\A\\B\\C", "n", 7));
  EXPECT_EQ(ReadRegDword(HKEY_CURRENT_USER, "Software\\A\\B\\C", "n"), 7);

  EXPECT_FALSE(WriteRegString(HKEY_CURRENT_USER, "Nothing\\A", "n", "x"));
  EXPECT_FALSE(WriteRegDword(HKEY_CURRENT_USER, "Nothing\\A", "n", 1));
  BYTE byte = 1;
  EXPECT_FALSE(WriteRegBinary(HKEY_CURRENT_USER, "Nothing\\A", "n", &byte, 1));
  WriteRegUnicodeText(HKEY_CURRENT_USER, "Nothing\\A", "n", "x");
  std::vector<std::string> top;
  ASSERT_EQ(ListRegSubKeys(HKEY_CURRENT_USER, "", top), 0);
  EXPECT_EQ(top, std::vector<std::string>{"Software"});
}

TEST_F(RegistryHelpersTest, WritersStoreTheirForms) {
  ASSERT_TRUE(WriteRegString(HKEY_CURRENT_USER, "Software\\F", "s", "x"));
  ASSERT_TRUE(WriteRegDword(HKEY_CURRENT_USER, "Software\\F", "d", 0x01020304));
  WriteRegUnicodeText(HKEY_CURRENT_USER, "Software\\F", "u", "Aé");
  WriteRegUnicodeText(HKEY_CURRENT_USER, "Software\\F", "empty", "");
  WriteRegBinaryHex(HKEY_CURRENT_USER, "Software\\F", "h", "0A1b");
  WriteRegBinaryHex(HKEY_CURRENT_USER, "Software\\F", "none", "");
  WriteRegBinaryHex(HKEY_CURRENT_USER, "Software\\F", "odd", "0A1");
  WriteRegBinaryHex(HKEY_CURRENT_USER, "Software\\F", "bad", "0G");

  struct Case {
    std::string name;
    DWORD type;
    std::string data;
  } cases[] = {
      // One character and its NUL: the standard form that the mail client and Windows read.
      {"s", reg::REG_SZ, std::string("x\0", 2)},
      {"d", reg::REG_DWORD, "\x04\x03\x02\x01"},
      {"u", reg::REG_BINARY, std::string("A\0\xe9\0\0\0", 6)},
      {"empty", reg::REG_BINARY, std::string("\0\0", 2)},
      {"h", reg::REG_BINARY, "\x0a\x1b"},
      {"none", reg::REG_BINARY, ""},
      {"odd", 0, "<no value>"},
      {"bad", 0, "<no value>"},
  };
  for (const auto& c : cases) {
    auto [type, data] = Stored(HKEY_CURRENT_USER, "Software\\F", c.name);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(data, c.data) << c.name;
  }
}

TEST_F(RegistryHelpersTest, TheProtectedFormIsATagAndTheUsersSealedSecret) {
  WriteRegProtected(HKEY_CURRENT_USER, "Software\\P", "IMAP Password", "pw", "IMAP Password");
  auto [type, data] = Stored(HKEY_CURRENT_USER, "Software\\P", "IMAP Password");
  EXPECT_EQ(type, reg::REG_BINARY);
  ASSERT_GT(data.size(), 1u);
  EXPECT_EQ(data[0], '\x02');
  EXPECT_EQ(data.find("p\0w", 0, 3), std::string::npos);
  EXPECT_EQ(Unprotected(data.substr(1)), std::string("p\0w\0\0\0", 6));

  // A secret that cannot be sealed is stored as nothing, never in the clear.
  platform::dataprotect::testing::SetProtectionFails(true);
  WriteRegProtected(HKEY_CURRENT_USER, "Software\\P", "IMAP Password", "pw", "IMAP Password");
  platform::dataprotect::testing::SetProtectionFails(false);
  EXPECT_EQ(Stored(HKEY_CURRENT_USER, "Software\\P", "IMAP Password"), std::make_pair(reg::REG_BINARY, std::string()));
}

TEST_F(RegistryHelpersTest, ReadersFallBackToTheirDefaults) {
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, "Software\\Missing", "v"), " ");
  EXPECT_EQ(ReadRegStringInView(HKEY_CURRENT_USER, "Software\\Missing", "v", true), " ");
  EXPECT_EQ(ReadRegDword(HKEY_CURRENT_USER, "Software\\Missing", "v"), -1);
  SetRaw("Software\\R", "long", reg::REG_BINARY, "12345");
  SetRaw("Software\\R", "all", reg::REG_DWORD, "\xff\xff\xff\x7f");
  EXPECT_EQ(ReadRegDword(HKEY_CURRENT_USER, "Software\\R", "long"), -1);
  EXPECT_EQ(ReadRegDword(HKEY_CURRENT_USER, "Software\\R", "absent"), -1);
  EXPECT_EQ(ReadRegDword(HKEY_CURRENT_USER, "Software\\R", "all"), 0x7fffffff);

  std::string out = "stale";
  EXPECT_EQ(ReadRegValueText(HKEY_CURRENT_USER, "Software\\Missing", "v", out, "%c"), kKeyNotOpened);
  EXPECT_EQ(out, "");
  EXPECT_EQ(ReadRegValueText(HKEY_CURRENT_USER, "Software\\R", "absent", out, "%c"), kValueNotQueried);

  std::vector<std::string> names{"kept"};
  EXPECT_EQ(ListRegSubKeys(HKEY_CURRENT_USER, "Software\\Missing", names), 1);
  EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST_F(RegistryHelpersTest, TextReadersTakeValuesWithAndWithoutTheirNul) {
  SetRaw("Software\\T", "bare", reg::REG_SZ, "abc");
  SetRaw("Software\\T", "nul", reg::REG_SZ, std::string("abc\0junk", 8));
  SetRaw("Software\\T", "empty", reg::REG_SZ, "");
  for (const char* name : {"bare", "nul"}) {
    EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, "Software\\T", name), "abc") << name;
    EXPECT_EQ(Text("Software\\T", name, "%c"), "abc") << name;
  }
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, "Software\\T", "empty"), "");
}

TEST_F(RegistryHelpersTest, FormatRegValueByType) {
  SetRaw("Software\\V", "two", reg::REG_DWORD, std::string("\x02\0\0\0", 4));
  SetRaw("Software\\V", "31", reg::REG_DWORD, std::string("\x1f\0\0\0", 4));
  SetRaw("Software\\V", "256", reg::REG_DWORD, std::string("\0\x01\0\0", 4));
  SetRaw("Software\\V", "bin", reg::REG_BINARY, std::string("\x41\0", 2));
  SetRaw("Software\\V", "multi", reg::REG_MULTI_SZ, std::string("a\0b\0\0", 5));
  SetRaw("Software\\V", "expand", reg::REG_EXPAND_SZ, std::string("%TEMP%\\x\0", 9));
  SetRaw("Software\\V", "qword", reg::REG_QWORD, std::string(8, '\x01'));
  SetRaw("Software\\V", "none", reg::REG_NONE, "x");
  SetRaw("Software\\V", "link", reg::REG_LINK, "x");
  SetRaw("Software\\V", "resources", reg::REG_RESOURCE_LIST, "x");
  SetRaw("Software\\V", "big", reg::REG_DWORD_BIG_ENDIAN, "\0\0\0\x01");
  struct Case {
    const char* name;
    const char* format;
    std::string text;
  } cases[] = {
      {"two", "%02x", "02"},
      {"two", "%02X ", "02 "},
      {"31", "%02x", "1f"},
      {"256", "%02x", "100"},
      {"bin", "%02X ", "41 00 "},
      {"bin", "%02x", "4100"},
      {"bin", "%c", "A"},
      {"multi", "%c", "a b  "},
      {"expand", "%c", "%TEMP%\\x"},
      {"qword", "%02x", ""},
      {"big", "%02x", ""},
      {"none", "%c", "Undefined value type. Possible bad key"},
      {"link", "%c", "Unicode link. Can not be read"},
      {"resources", "%c", "Resource list. Not yet implemented"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text("Software\\V", c.name, c.format), c.text) << c.name << " " << c.format;
}

TEST_F(RegistryHelpersTest, UnicodeTextReadsBackAsItsAsciiWord) {
  WriteRegUnicodeText(HKEY_CURRENT_USER, "Software\\W", "word", "Zembrix");
  std::string spaced = Text("Software\\W", "word", "%02X ");
  EXPECT_EQ(spaced, "5A 00 65 00 6D 00 62 00 72 00 69 00 78 00 00 00 ");
  EXPECT_EQ(HexBytesToText(spaced), "Zembrix");
  EXPECT_EQ(Text("Software\\W", "word", "%c"), "Zembrix");
}

TEST_F(RegistryHelpersTest, UnicodeTextReadsBackWholeWhateverItsCharacters) {
  WriteRegUnicodeText(HKEY_CURRENT_USER, "Software\\W", "written", "Zembrix Müller");
  WriteRegUnicodeText(HKEY_CURRENT_USER, "Software\\W", "empty", "");
  struct Case {
    std::string stored, text;
  } cases[] = {
      {std::string("A\0\xe9\0", 4), "A\xc3\xa9"},                   // without its NUL
      {std::string("A\0\0\0B\0", 6), "A"},                         // up to the NUL
      {std::string("A\0B", 3), "A"},                                 // an odd byte at the end
      {std::string("A\0\x00\xd8\0\0", 6), "A\xef\xbf\xbd"},         // half a surrogate pair
      {std::string("\x3d\xd8\x00\xde", 4), "\xf0\x9f\x98\x80"},  // a whole one
  };
  for (const auto& c : cases) {
    SetRaw("Software\\W", "raw", reg::REG_BINARY, c.stored);
    EXPECT_EQ(ReadRegUnicodeText(HKEY_CURRENT_USER, "Software\\W", "raw"), c.text) << c.text;
  }
  EXPECT_EQ(ReadRegUnicodeText(HKEY_CURRENT_USER, "Software\\W", "written"), "Zembrix Müller");
  EXPECT_EQ(ReadRegUnicodeText(HKEY_CURRENT_USER, "Software\\W", "empty"), "");
  EXPECT_EQ(ReadRegUnicodeText(HKEY_CURRENT_USER, "Software\\W", "absent"), std::nullopt);
}

TEST(HexConversions, Cases) {
  struct TextCase {
    std::string in, out;
  } texts[] = {{"41 00 42 00 00 00", "AB"}, {"41   42", "AB"}, {" 141 ", "A"}, {"00 00", "00 00"}, {"", ""}};
  for (const auto& c : texts) EXPECT_EQ(HexBytesToText(c.in), c.out) << c.in;

  std::vector<BYTE> bytes{9};
  EXPECT_TRUE(HexTextToBytes("0A1b", bytes));
  EXPECT_EQ(bytes, (std::vector<BYTE>{0x0A, 0x1B}));
  EXPECT_TRUE(HexTextToBytes("", bytes));
  EXPECT_TRUE(bytes.empty());
  for (const char* bad : {"0A1", "0G", "zz", "0 "}) {
    EXPECT_FALSE(HexTextToBytes(bad, bytes)) << bad;
    EXPECT_TRUE(bytes.empty());
  }
}

TEST_F(RegistryHelpersTest, SubkeysListAndDeleteOnlyWhenEmpty) {
  ASSERT_TRUE(WriteRegString(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook\\9375CFF0413111d3B88A00104B2A6676\\00000002", "a", "1"));
  ASSERT_TRUE(WriteRegString(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook\\0a0d020000000000c000000000000046", "b", "1"));
  std::vector<std::string> names;
  ASSERT_EQ(ListRegSubKeys(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook\\", names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"0a0d020000000000c000000000000046", "9375CFF0413111d3B88A00104B2A6676"}));

  EXPECT_FALSE(DeleteRegSubKey(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook", "9375CFF0413111d3B88A00104B2A6676"));
  EXPECT_TRUE(DeleteRegSubKey(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook\\9375CFF0413111d3B88A00104B2A6676",
                              "00000002"));
  EXPECT_TRUE(DeleteRegSubKey(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook", "9375CFF0413111d3B88A00104B2A6676"));
  EXPECT_FALSE(DeleteRegSubKey(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook", "9375CFF0413111d3B88A00104B2A6676"));

  EXPECT_TRUE(DeleteRegValue(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook\\0a0d020000000000c000000000000046", "b"));
  EXPECT_FALSE(DeleteRegValue(HKEY_CURRENT_USER, "Software\\Profiles\\Outlook\\0a0d020000000000c000000000000046", "b"));
  EXPECT_FALSE(DeleteRegValue(HKEY_CURRENT_USER, "Software\\Missing", "b"));
}

TEST_F(RegistryHelpersTest, MachineWritesNeedAnAdministrator) {
  ::setenv("ZX_ADMIN", "0", 1);
  EXPECT_FALSE(WriteRegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrix", "v", "x"));
  EXPECT_FALSE(WriteRegDword(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrix", "v", 1));
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrix", "v"), " ");
  ::setenv("ZX_ADMIN", "1", 1);
  EXPECT_TRUE(WriteRegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrix", "v", "x"));
  ::setenv("ZX_ADMIN", "0", 1);
  EXPECT_EQ(ReadRegString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrix", "v"), "x");
  EXPECT_FALSE(DeleteRegValue(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zembrix", "v"));
}

TEST_F(RegistryHelpersTest, ValuesCrossProcessesThroughTheRegistryFile) {
  Regtool({"set", "HKCU\\Software\\Zembrix\\Mail", "Server", "REG_SZ", "imap.example.org"});
  Regtool({"set", "HKCU\\Software\\Zembrix\\Mail", "Port", "REG_DWORD", "993"});
  EXPECT_EQ(ReadRegString(HKEY_CURRENT_USER, "Software\\Zembrix\\Mail", "Server"), "imap.example.org");
  EXPECT_EQ(ReadRegDword(HKEY_CURRENT_USER, "Software\\Zembrix\\Mail", "Port"), 993);

  ASSERT_TRUE(WriteRegString(HKEY_CURRENT_USER, "Software\\Zembrix\\Mail", "User", "alice"));
  ASSERT_TRUE(WriteRegDword(HKEY_CURRENT_USER, "Software\\Zembrix\\Mail", "Timeout", 60));
  WriteRegBinaryHex(HKEY_CURRENT_USER, "Software\\Zembrix\\Mail", "Stamp", "00ff");
  EXPECT_EQ(Regtool({"get", "HKCU\\Software\\Zembrix\\Mail", "User"}), "alice\n");
  EXPECT_EQ(Regtool({"get", "HKCU\\Software\\Zembrix\\Mail", "Timeout"}), "60\n");
  EXPECT_EQ(Regtool({"get", "HKCU\\Software\\Zembrix\\Mail", "Stamp"}), "00ff\n");
}

}  // namespace
}  // namespace zx::zxprofiler::windows_outlook_profiler
