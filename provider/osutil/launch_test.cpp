#include "provider/osutil/launch.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/test_wait.hpp"
#include "platform/fs/errors.hpp"
#include "platform/shell/shell_record.hpp"
#include "platform/win32/testing.hpp"

namespace zx::skyfold::osutil {
namespace {

namespace shell = platform::shell;

class Launch : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("ZX_SYSTEM_ROOT", ZX_BUILD_SYSTEM_ROOT, 1); }
  void TearDown() override { ::unsetenv("ZX_SYSTEM_ROOT"); }
  platform::win32::testing::TempWindows win;
};

TEST_F(Launch, ExplorerStartsFromTheWindowsFolderWithThePathAsItsOneArgument) {
  // A planted explorer.exe on the search path is never the one started.
  const std::string planted = win.volumes().root() + "/bin";
  std::filesystem::create_directories(planted);
  std::ofstream(planted + "/explorer.exe") << "#!/bin/sh\ntouch " << planted << "/ran\n";
  std::filesystem::permissions(planted + "/explorer.exe", std::filesystem::perms::all);
  const std::string path_before = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (planted + ":" + path_before).c_str(), 1);
  auto started = StartExplorerOnPath("C:\\r\\a folder; & $(x)");
  ::setenv("PATH", path_before.c_str(), 1);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  ASSERT_TRUE(zx::testing::WaitFor([] { return !shell::testing::RecordedShellCalls().empty(); }));
  auto calls = shell::testing::RecordedShellCalls();
  EXPECT_EQ(calls[0].call, "explorer.exe");
  EXPECT_EQ(calls[0].parameters, "C:\\r\\a folder; & $(x)");
  EXPECT_FALSE(std::filesystem::exists(planted + "/ran"));

  ::unsetenv("ZX_SYSTEM_ROOT");
  auto missing = StartExplorerOnPath("C:\\r");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to run explorer.exe on path C:\\r. Stderr: , Stdout: : "))
      << missing.error().message();
}

TEST_F(Launch, ExplorerSelectsAFileWithTheSelectSwitchAndThePathAsTwoArguments) {
  ASSERT_TRUE(StartExplorerSelectingPath("C:\\r\\setup & more.exe").has_value());
  ASSERT_TRUE(zx::testing::WaitFor([] { return !shell::testing::RecordedShellCalls().empty(); }));
  auto calls = shell::testing::RecordedShellCalls();
  EXPECT_EQ(calls[0].call, "explorer.exe");
  EXPECT_EQ(calls[0].item, "/select,");
  EXPECT_EQ(calls[0].parameters, "/select, C:\\r\\setup & more.exe");
}

TEST(RunByWindows, ProgramsScriptsAndShortcutsAreToldApartFromDocuments) {
  ::unsetenv("PATHEXT");
  for (const char* runs : {"C:\\r\\setup.exe", "C:\\r\\SETUP.EXE", "C:\\r\\a.bat", "C:\\r\\a.cmd", "C:\\r\\a.com",
                           "C:\\r\\a.msc", "C:\\r\\a.lnk", "C:\\r\\a.url", "C:\\r\\a.scr", "C:\\r\\a.pif",
                           "C:\\r\\a.hta", "C:\\r\\a.msi", "C:\\r\\a.msp", "C:\\r\\a.cpl", "C:\\r\\a.ps1",
                           "C:\\r\\a.psm1", "C:\\r\\a.vbs", "C:\\r\\a.vbe", "C:\\r\\a.js", "C:\\r\\a.jse",
                           "C:\\r\\a.wsf", "C:\\r\\a.wsh", "C:\\r\\a.jar", "C:\\r\\a.reg", "C:\\r\\a.docx.exe",
                           "C:\\r\\a.exe.", "C:\\r\\a.exe . "})
    EXPECT_TRUE(IsRunByWindows(runs)) << runs;
  for (const char* opens : {"C:\\r\\report.docx", "C:\\r\\notes.txt", "C:\\r\\exe", "C:\\r\\a.exe\\inside.txt",
                            "C:\\r\\a.py", "C:\\r\\noext", "C:\\r\\a.exee"})
    EXPECT_FALSE(IsRunByWindows(opens)) << opens;
  // An extension that this machine's PATHEXT adds runs too.
  ::setenv("PATHEXT", ".COM;.EXE;;.PY", 1);
  EXPECT_TRUE(IsRunByWindows("C:\\r\\a.py"));
  EXPECT_FALSE(IsRunByWindows("C:\\r\\report.docx"));
  ::unsetenv("PATHEXT");
}

TEST_F(Launch, TheDefaultAppGetsThePathOrUrlThroughTheShell) {
  win.volumes().Put("r/report.docx", "x");
  ASSERT_TRUE(StartDefaultAppOnPath("C:\\r\\report.docx").has_value());
  ASSERT_TRUE(StartDefaultAppOnPath("https://example.test/?a=1&b=2").has_value());
  auto missing = StartDefaultAppOnPath("C:\\r\\none.docx");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to open file C:\\r\\none.docx with default app: "));
  EXPECT_TRUE(platform::fs::HasCode(missing.error(), platform::fs::kErrorFileNotFound));
  auto calls = shell::testing::RecordedShellCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].call, "ShellExecuteW");
  EXPECT_EQ(calls[0].verb, "");
  EXPECT_EQ(calls[0].item, "C:\\r\\report.docx");
  EXPECT_EQ(calls[0].show, 1);
  EXPECT_EQ(calls[1].item, "https://example.test/?a=1&b=2");
}

}  // namespace
}  // namespace zx::skyfold::osutil
