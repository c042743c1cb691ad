#include "platform/dataprotect/crypt32.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "common/test_dir.hpp"
#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/local_memory.hpp"
#include "platform/wts/wts.hpp"

namespace zx::platform::dataprotect {
namespace {

class Crypt32Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("LOCALAPPDATA", (dir / "self").c_str(), 1);
    ::setenv("ZX_ACCOUNTS", "bob", 1);
    ::setenv("ZX_CONSOLE_STATE", (dir / "console").c_str(), 1);
    fs::MapVolume("C:", dir / "c");
  }
  void TearDown() override {
    wts::RevertToSelf();
    wts::testing::SetSystemPrivilege(false);
    testing::SetProtectionFails(false);
    fs::UnmapVolume("C:");
    for (const char* name : {"LOCALAPPDATA", "ZX_ACCOUNTS", "ZX_CONSOLE_STATE"}) ::unsetenv(name);
  }

  // Makes the calling thread bob, the user at the console.
  static void BecomeBob() {
    wts::testing::SetSystemPrivilege(true);
    ASSERT_TRUE(wts::testing::SetConsole({1, "bob"}));
    wts::HANDLE token = nullptr;
    ASSERT_TRUE(wts::WTSQueryUserToken(1, &token));
    ASSERT_TRUE(wts::ImpersonateLoggedOnUser(token));
    wts::CloseHandle(token);
  }

  static std::string Protect(const std::string& secret, const std::u16string& description = u"",
                             const std::string& entropy = "") {
    DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB salt{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, description.c_str(), &salt, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      return "<failed " + std::to_string(win32::GetLastError()) + ">";
    }
    std::string blob(reinterpret_cast<char*>(out.pbData), out.cbData);
    win32::LocalFree(out.pbData);
    return blob;
  }
  // The secret and its description, or the error.
  static std::pair<std::string, std::u16string> Unprotect(const std::string& blob, const std::string& entropy = "") {
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB salt{static_cast<DWORD>(entropy.size()), reinterpret_cast<BYTE*>(const_cast<char*>(entropy.data()))};
    DATA_BLOB out{};
    win32::LPWSTR description = nullptr;
    if (!CryptUnprotectData(&in, &description, &salt, nullptr, nullptr, 0, &out)) {
      return {"<failed " + std::to_string(win32::GetLastError()) + ">", u""};
    }
    std::pair<std::string, std::u16string> opened{std::string(reinterpret_cast<char*>(out.pbData), out.cbData),
                                                  description};
    win32::LocalFree(out.pbData);
    win32::LocalFree(description);
    return opened;
  }

  zx::testing::TestDir dir{"zx_crypt32"};
};

const std::string kInvalidData = "<failed 13>";

TEST_F(Crypt32Test, ABlobOpensForItsIdentityWithItsDescriptionAndEntropyOnly) {
  std::string secret("p\0w\0\0\0", 6);
  std::string blob = Protect(secret, u"IMAP Password");
  ASSERT_FALSE(blob.starts_with("<failed"));
  EXPECT_EQ(blob.find(secret), std::string::npos);
  EXPECT_NE(Protect(secret, u"IMAP Password"), blob);
  EXPECT_EQ(Unprotect(blob), std::make_pair(secret, std::u16string(u"IMAP Password")));

  std::string changed = blob;
  changed.back() ^= 1;
  EXPECT_EQ(Unprotect(changed).first, kInvalidData);
  EXPECT_EQ(Unprotect(secret).first, kInvalidData);

  std::string salted = Protect(secret, u"", "salt");
  EXPECT_EQ(Unprotect(salted, "salt").first, secret);
  EXPECT_EQ(Unprotect(salted).first, kInvalidData);
  EXPECT_EQ(Unprotect(salted, "pepper").first, kInvalidData);
}

TEST_F(Crypt32Test, AnotherIdentityCannotOpenTheBlob) {
  std::string mine = Protect("mine");
  BecomeBob();
  EXPECT_EQ(Unprotect(mine).first, kInvalidData);
  std::string bobs = Protect("bob's");
  EXPECT_EQ(Unprotect(bobs).first, "bob's");
  EXPECT_TRUE(std::filesystem::exists(dir / "c/Users/bob/AppData/Local/ZembrixDataProtection/user.key"));

  wts::RevertToSelf();
  EXPECT_EQ(Unprotect(bobs).first, kInvalidData);
  EXPECT_EQ(Unprotect(mine).first, "mine");
}

TEST_F(Crypt32Test, TheFailureSwitchAndUnreachableKeysFailProtection) {
  testing::SetProtectionFails(true);
  EXPECT_EQ(Protect("x"), "<failed " + std::to_string(NTE_BAD_KEY_STATE) + ">");
  testing::SetProtectionFails(false);

  fs::UnmapVolume("C:");
  BecomeBob();  // bob's folder is on a volume that is not there
  EXPECT_EQ(Protect("x"), "<failed " + std::to_string(NTE_BAD_KEY_STATE) + ">");
}

}  // namespace
}  // namespace zx::platform::dataprotect
