/*
 * Runs OpenReturnValueClose against a temporary Windows-like volume and checks which handle each
 * kind of path gets, that it is closed afterwards, and how errors of the open, the operation and
 * the close are combined. Close failures are provoked by operations that close the handle
 * themselves, so the later clean-up finds it already closed.
 */
#include "provider/osutil/open.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/file.hpp"
#include "platform/win32/testing.hpp"

namespace zx::skyfold::osutil {
namespace {

namespace win32 = platform::win32;

class Open : public ::testing::Test {
 protected:
  win32::testing::TempWindows win;
};

TEST_F(Open, TheOperationGetsAFolderForReadingAndAFileForAttributesEvenWhenReadOnly) {
  std::filesystem::create_directories(win.N("r/dir"));
  win.volumes().Put("r/ro.txt", "data");
  // The read-only mark must not stop the open, since only attribute access is asked for.
  ASSERT_TRUE(platform::fs::SetReadOnly("C:\\r\\ro.txt", true).has_value());
  struct Case {
    const char* path;
    OpenMode mode;
  };
  for (const Case& c : {Case{"C:\\r\\dir", OpenMode::OpenDirWithRead}, Case{"C:\\r\\ro.txt", OpenMode::OpenWithAttributesFallback}}) {
    win32::HANDLE seen = nullptr;
    auto out = OpenReturnValueClose<OpenMode>(c.path, [&](const OpenResult& r) -> zx::Result<OpenMode> {
      // The handle is copied out so that it can be tried again after the call; a second close must
      // then fail.
      seen = r.Handle;
      win32::FILE_BASIC_INFO info{};
      // Querying the handle proves that it is usable while the operation runs.
      if (win32::GetFileInformationByHandleEx(r.Handle, win32::FileBasicInfo, &info, sizeof info) == 0) {
        return zx::fail("no information");
      }
      return r.OpenedMode;
    });
    EXPECT_FALSE(out.Err.has_value()) << c.path << ": " << out.Err->message();
    EXPECT_EQ(out.Value, c.mode) << c.path;
    EXPECT_EQ(out.Mode, c.mode) << c.path;
    // Closed afterwards.
    EXPECT_EQ(win32::CloseHandle(seen), win32::FALSE) << c.path;
  }
}

TEST_F(Open, FailuresOfTheOpenTheOperationAndTheClose) {
  // Stays false only if a failed open keeps the operation from running.
  bool ran = false;
  auto missing = OpenReturnValueClose<NoValue>("C:\\r\\none.txt", [&](const OpenResult&) -> zx::Result<NoValue> {
    ran = true;
    return NoValue{};
  });
  EXPECT_FALSE(ran);
  EXPECT_EQ(missing.Mode, OpenMode::OpenFailed);
  ASSERT_TRUE(missing.Err.has_value());
  // The message nests from the outside in: the general open failure with the path, then the step
  // that failed.
  EXPECT_TRUE(missing.Err->message().starts_with("failed to open file: path=C:\\r\\none.txt: failed to stat path"))
      << missing.Err->message();

  win.volumes().Put("r/a.txt", "data");
  auto failed = OpenReturnValueClose<int>("C:\\r\\a.txt", [](const OpenResult&) -> zx::Result<int> {
    return zx::fail("no luck");
  });
  EXPECT_EQ(failed.Mode, OpenMode::OpenWithAttributesFallback);
  ASSERT_TRUE(failed.Err.has_value());
  // With a clean close the operation's error comes back unchanged, without a prefix, and the mode
  // still tells how the path was opened.
  EXPECT_EQ(failed.Err->message(), "no luck");

  // An operation that closes the handle itself makes the clean-up fail.
  auto both = OpenReturnValueClose<int>("C:\\r\\a.txt", [](const OpenResult& r) -> zx::Result<int> {
    win32::CloseHandle(r.Handle);
    return zx::fail("no luck");
  });
  ASSERT_TRUE(both.Err.has_value());
  // When both fail, one message carries both texts, the operation's first.
  EXPECT_TRUE(both.Err->message().starts_with("operation failed: no luck, cleanup error: failed to close attributes-only handle"))
      << both.Err->message();
  auto closed = OpenReturnValueClose<int>("C:\\r\\a.txt", [](const OpenResult& r) -> zx::Result<int> {
    win32::CloseHandle(r.Handle);
    return 7;
  });
  // A failed close does not discard the value: 7 is returned together with the error, so callers
  // must look at Err as well as Value.
  EXPECT_EQ(closed.Value, 7);
  ASSERT_TRUE(closed.Err.has_value());
  EXPECT_TRUE(closed.Err->message().starts_with("operation succeeded: cleanup error: failed to close attributes-only handle"))
      << closed.Err->message();
}

}  // namespace
}  // namespace zx::skyfold::osutil
