/*
 * Checks when MoveFileExW refuses a move: an open handle that does not share delete blocks both
 * its file and the folders above it, and an existing target blocks a move without flags.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/win32/error.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::win32 {
namespace {

namespace stdfs = std::filesystem;
using testing::TempWindows;

TEST(MoveFile, AFolderStaysWhileAnItemBelowItIsHeldWithoutDeleteSharing) {
  TempWindows win;
  stdfs::create_directories(win.N("r/root/sub"));
  win.volumes().Put("r/root/sub/held.txt", "h");
  win.volumes().Put("r/root/free.txt", "f");
  auto held = TempWindows::W("r/root/sub/held.txt");
  // Neither share mode includes FILE_SHARE_DELETE, so adding write sharing must change nothing.
  for (DWORD share : {DWORD{FILE_SHARE_READ}, DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE}}) {
    HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    // The same handle gives two different errors: access denied for a folder above the held file,
    // a sharing violation for the file itself.
    EXPECT_FALSE(MoveFileExW(TempWindows::W("r/root").c_str(), TempWindows::W("r/moved").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(MoveFileExW(held.c_str(), TempWindows::W("r/held2.txt").c_str(), 0));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(stdfs::exists(win.N("r/root/sub/held.txt")));
    // Each round must release its handle, or the move expected to succeed below would still be
    // blocked.
    CloseHandle(holder);
  }

  // Delete sharing lets it go, as does the close.
  HANDLE sharing = CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  ASSERT_NE(sharing, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(MoveFileExW(TempWindows::W("r/root").c_str(), TempWindows::W("r/moved").c_str(), 0));
  CloseHandle(sharing);
  EXPECT_EQ(win.volumes().Get("r/moved/sub/held.txt"), "h");

  stdfs::create_directories(win.N("r/other"));
  win.volumes().Put("r/other/x.txt", "x");
  // The target exists because the earlier move created it.
  EXPECT_FALSE(MoveFileExW(TempWindows::W("r/other").c_str(), TempWindows::W("r/moved").c_str(), 0));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
}

}  // namespace
}  // namespace zx::platform::win32
