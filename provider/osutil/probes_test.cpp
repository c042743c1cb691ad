/*
 * Checks the probes against a temporary volume, with a separate editor process that holds a file
 * and with injected faults for errors that are hard to cause otherwise. The main point is the line
 * between three outcomes: a plain yes, a plain no and an error.
 */
#include "provider/osutil/probes.hpp"

#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/process.hpp"
#include "platform/win32/testing.hpp"
#include "provider/osutil/open.hpp"

namespace zx::skyfold::osutil {
namespace {

namespace fs = platform::fs;

class Probes : public ::testing::Test {
 protected:
  platform::win32::testing::TempWindows win;
};

TEST_F(Probes, WriteAccessIsRefusedWithoutErrorOnlyWhileAnEditorHoldsTheFileWithoutWriteSharing) {
  std::ofstream(win.N("r/held.docx")) << "report";
  // The editor process leaves a file with its process id in this folder, which is how the test
  // finds it.
  const std::string control = win.volumes().root() + "/editors";
  std::filesystem::create_directories(control);
  ::setenv("ZX_EDITOR_CONTROL_DIR", control.c_str(), 1);
  ::setenv("ZX_EDITOR_SHARE_MODE", "1", 1);  // FILE_SHARE_READ, as a word processor holds a document
  // The program returns with exit code 0 while the file stays held, so the holder is known only by
  // the id it wrote down.
  auto started = fs::RunProgram({ZX_EDITOR_BIN, win.N("r/held.docx")});
  ::unsetenv("ZX_EDITOR_SHARE_MODE");
  ASSERT_TRUE(started.has_value());
  ASSERT_EQ(started->exit_code, 0) << started->output;
  int pid = 0;
  for (const auto& entry : std::filesystem::directory_iterator(control)) {
    if (entry.path().extension() == ".editor") std::ifstream(entry.path()) >> pid;
  }
  // Guards the kill below: a pid of 0 would signal the test's own process group.
  ASSERT_GT(pid, 0);

  auto held = CanAcquireWriteAccess("C:\\r\\held.docx");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  // A held file is an ordinary answer of false, not an error.
  EXPECT_FALSE(*held);
  // Attributes-only access takes part in no share check.
  auto attributes = OpenForAttributes("C:\\r\\held.docx");
  ASSERT_TRUE(attributes.has_value()) << attributes.error().message();
  platform::win32::CloseHandle(*attributes);

  // Killing the process drops its handle without any help from the editor.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The release may take a moment after the kill, so the probe is repeated until it succeeds.
  EXPECT_TRUE(zx::testing::WaitFor([] {
    auto free = CanAcquireWriteAccess("C:\\r\\held.docx");
    return free && *free;
  }));
}

TEST_F(Probes, AMissingFileBlocksNothingAndADeniedOneIsAnError) {
  auto missing = CanAcquireWriteAccess("C:\\r\\none.txt");
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(*missing);

  win.volumes().Put("r/locked.txt", "x");
  // Access denied is neither absence nor a sharing conflict, so it must come back as an error.
  fs::InjectFault("open", "C:\\r\\locked.txt", fs::kErrorAccessDenied);
  auto denied = CanAcquireWriteAccess("C:\\r\\locked.txt");
  ASSERT_FALSE(denied.has_value());
  EXPECT_TRUE(denied.error().message().starts_with("failed to open file C:\\r\\locked.txt for write: "))
      << denied.error().message();
  // The code must stay readable through the added message, because callers sort errors by it.
  EXPECT_TRUE(fs::HasCode(denied.error(), fs::kErrorAccessDenied));
}

TEST_F(Probes, ExistsTellsAbsenceFromFailure) {
  win.volumes().Put("r/a.txt", "abc");
  auto there = Exists("C:\\r\\a.txt");
  ASSERT_TRUE(there.has_value() && there->has_value());
  EXPECT_EQ((*there)->size, 3);
  // A missing file, a missing parent folder and a server that is not there all count as absence.
  for (const char* absent : {"C:\\r\\none.txt", "C:\\r\\none\\deeper.txt", "\\\\server\\share\\x"}) {
    auto gone = Exists(absent);
    ASSERT_TRUE(gone.has_value()) << absent << ": " << gone.error().message();
    EXPECT_FALSE(gone->has_value()) << absent;
  }
  // The file still exists, so reporting it as absent would hide a real failure.
  fs::InjectFault("stat", "C:\\r\\a.txt", fs::kErrorAccessDenied);
  auto failed = Exists("C:\\r\\a.txt");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("failed to check if path exists: "));
}

}  // namespace
}  // namespace zx::skyfold::osutil
