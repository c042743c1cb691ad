/*
 * Checks sealing, opening and the key file against the real file system. The fixture points
 * LOCALAPPDATA at a folder of its own, and the key's location follows that variable, so switching
 * it within a test stands for switching users.
 */
#include "platform/dataprotect/dataprotect.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/test_dir.hpp"

namespace zx::platform::dataprotect {
namespace {

class DataProtectTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("LOCALAPPDATA", dir.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("LOCALAPPDATA"); }
  testing::TestDir dir{"zx_dataprotect"};
};

TEST_F(DataProtectTest, SealedValuesOpenOnlyUnchangedAndNeverShowThePlainText) {
  std::string secret = "a directory key of 32 bytes....!";
  auto sealed = Protect(secret);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->find(secret), std::string::npos);
  EXPECT_NE(*Protect(secret), *sealed);  // a fresh nonce every time
  EXPECT_EQ(*Unprotect(*sealed), secret);
  EXPECT_EQ(*Unprotect(*Protect("")), "");

  std::string changed = *sealed;
  // Flipping one bit of the last byte keeps the length and the leading format byte, so the refusal
  // has to come from the secretbox's authentication.
  changed.back() ^= 1;
  EXPECT_TRUE(Unprotect(changed).error().is(kErrDoesNotOpen));
  EXPECT_TRUE(Unprotect(secret).error().is(kErrDoesNotOpen));  // a value stored in the clear
  EXPECT_TRUE(Unprotect("").error().is(kErrDoesNotOpen));

  auto keyFile = KeyFilePath();
  ASSERT_TRUE(keyFile);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(std::filesystem::path(*keyFile).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(DataProtectTest, AnotherUsersKeyDoesNotOpenIt) {
  auto sealed = Protect("secret");
  ASSERT_TRUE(sealed);
  testing::TestDir other{"zx_dataprotect_other"};
  ::setenv("LOCALAPPDATA", other.path().c_str(), 1);
  // The value is well formed here, so it passes the form check and fails on the key alone.
  EXPECT_TRUE(Unprotect(*sealed).error().is(kErrDoesNotOpen));
  // A damaged key file is an error, and is left as it is.
  ::setenv("LOCALAPPDATA", (other / "damaged").c_str(), 1);
  // Asked for only after the variable changed, and the folder is made by hand because no key was
  // ever made below "damaged".
  auto path = KeyFilePath();
  std::filesystem::create_directories(std::filesystem::path(*path).parent_path());
  std::ofstream(*path) << "short";
  EXPECT_FALSE(Protect("x"));
  // Still the 5 bytes of "short"; a newly made key would have left 32.
  EXPECT_EQ(std::filesystem::file_size(*path), 5u);
}

TEST_F(DataProtectTest, AValueThatIsNotSealedIsRefusedWithoutMakingAKey) {
  EXPECT_TRUE(Unprotect("plain text").error().is(kErrDoesNotOpen));
  EXPECT_TRUE(Unprotect("").error().is(kErrDoesNotOpen));
  // Holds only while nothing in this test seals a value first, since Protect makes the key.
  EXPECT_FALSE(std::filesystem::exists(*KeyFilePath()));
}

}  // namespace
}  // namespace zx::platform::dataprotect
