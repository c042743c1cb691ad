#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/win32/environment.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::win32 {
namespace {

namespace stdfs = std::filesystem;

class DeleteFile : public ::testing::Test {
 protected:
  testing::TempWindows win;
};

TEST_F(DeleteFile, AFileGoesByAnySpellingOfItsNameAndALinkGoesWithoutItsTarget) {
  win.volumes().Put("r/Data.pst", "x");
  // Both the folder and the extension differ in letter case from what was planted as r/Data.pst.
  EXPECT_TRUE(DeleteFileA("C:\\R\\data.PST"));
  EXPECT_FALSE(stdfs::exists(win.N("r/Data.pst")));

  win.volumes().Put("r/target.txt", "t");
  stdfs::create_symlink(win.N("r/target.txt"), win.N("r/link.txt"));
  EXPECT_TRUE(DeleteFileA("C:\\r\\link.txt"));
  EXPECT_FALSE(stdfs::is_symlink(win.N("r/link.txt")));
  EXPECT_EQ(win.volumes().Get("r/target.txt"), "t");
}

TEST_F(DeleteFile, WhatWindowsKeepsStays) {
  win.volumes().Put("r/ro.txt", "r");
  ::chmod(win.N("r/ro.txt").c_str(), 0444);
  win.volumes().Put("r/held.txt", "h");
  auto held = testing::TempWindows::W("r/held.txt");
  // The holder shares reading but not deletion, so the held.txt case below is refused for as long
  // as this handle stays open.
  HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  struct Case {
    // A missing file in a folder that exists gives a different code from a missing folder, and an
    // empty name counts as a missing path.
    const char* path;
    DWORD code;
  } cases[] = {{"C:\\r", ERROR_ACCESS_DENIED},
               {"C:\\r\\ro.txt", ERROR_ACCESS_DENIED},
               {"C:\\r\\held.txt", ERROR_SHARING_VIOLATION},
               {"C:\\r\\none.txt", ERROR_FILE_NOT_FOUND},
               {"C:\\none\\a.txt", ERROR_PATH_NOT_FOUND},
               {"", ERROR_PATH_NOT_FOUND}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_FALSE(DeleteFileA(c.path));
    EXPECT_EQ(GetLastError(), c.code);
  }
  // Once the holder is gone the same path deletes, which shows that the share alone had refused
  // it.
  CloseHandle(holder);
  EXPECT_TRUE(stdfs::exists(win.N("r/ro.txt")));
  EXPECT_TRUE(DeleteFileA("C:\\r\\held.txt"));
}

TEST(ExpandEnvironmentStrings, SetVariablesAreReplacedInAnyCaseAndTheRestStays) {
  ::setenv("ZX_TEST_HOME", "C:\\Users\\u1", 1);
  ::unsetenv("ZX_TEST_UNSET");
  // In the third case the first pair of % names an unset variable, so its closing % is used again
  // to open %ZX_TEST_HOME%.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"%zx_test_home%\\Signatures\\", "C:\\Users\\u1\\Signatures\\"},
               {"%ZX_TEST_UNSET%\\a", "%ZX_TEST_UNSET%\\a"},
               {"%ZX_TEST_UNSET%ZX_TEST_HOME%", "%ZX_TEST_UNSETC:\\Users\\u1"},
               {"100% sure", "100% sure"},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    char out[64] = {};
    // The result counts the NUL: "100% sure" has 9 characters and gives 10.
    EXPECT_EQ(ExpandEnvironmentStringsA(c.in, out, sizeof out), std::string(c.out).size() + 1);
    EXPECT_STREQ(out, c.out);
  }
  char small[4] = {'k', 0};
  // The value has 11 characters, 12 with the NUL, which is more than the 4 bytes of the buffer, so
  // "k" must survive.
  EXPECT_EQ(ExpandEnvironmentStringsA("%ZX_TEST_HOME%", small, sizeof small), 12u);
  EXPECT_STREQ(small, "k");
  EXPECT_EQ(ExpandEnvironmentStringsA(nullptr, small, sizeof small), 0u);
  ::unsetenv("ZX_TEST_HOME");
}

}  // namespace
}  // namespace zx::platform::win32
