/*
 * Checks how Windows codes and HRESULTs convert into each other, and that threads do not see each
 * other's last error.
 */
#include "platform/win32/error.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace zx::platform::win32 {
namespace {

TEST(Win32Error, HresultFromWin32) {
  struct Case {
    DWORD code;
    std::uint32_t hr;
  };
  // 122 is 0x7A and becomes 0x8007007A; 0x80070005 is negative as an HRESULT, so it passes through
  // unchanged.
  for (auto c : {Case{0, 0}, Case{2, 0x80070002}, Case{32, 0x80070020}, Case{122, 0x8007007A},
                 Case{234, 0x800700EA}, Case{0x80070005, 0x80070005}}) {
    EXPECT_EQ(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(c.code)), c.hr) << c.code;
  }
  EXPECT_EQ(Win32CodeOf(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(Win32CodeOf(E_FAIL), 0u);
}

TEST(Win32Error, LastErrorBelongsToItsThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Starts away from ERROR_SUCCESS, so the check below proves that the thread wrote it.
  DWORD other = 1;
  std::thread([&] { other = GetLastError(); SetLastError(ERROR_FILE_EXISTS); }).join();
  EXPECT_EQ(other, ERROR_SUCCESS);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

}  // namespace
}  // namespace zx::platform::win32
