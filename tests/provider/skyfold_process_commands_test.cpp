// skyfold list-process and close-process as programs, against editors that hold files.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "platform/fs/process.hpp"
#include "platform/win32/testing.hpp"
#include "standins/editor/driver.hpp"

namespace {

namespace fs = zx::platform::fs;

class ProcessCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ZX_RESTARTMGR_WAIT_MS", "3000", 1);
    ::setenv("ZEMBRIX_SKYFOLD_SYNC_ROOT_DIR", windows_.N("roots").c_str(), 1);
    zx::editor::UseControlDir(windows_.N("control"));
    // The folder name ends in the user id, which lets "-u u1" reach the same folder as an explicit
    // path.
    dir_ = windows_.N("roots/Zembrix-u1");
    std::filesystem::create_directories(dir_ + "/reports");
  }
  std::string File(const std::string& rel) {
    // The temporary stream closes at the end of this statement, so the test itself does not hold
    // the file. The parent folder must already exist.
    std::ofstream(dir_ + "/" + rel) << rel;
    return dir_ + "/" + rel;
  }
  zx::Result<zx::editor::Editor> Hold(const std::vector<std::string>& options, const std::vector<std::string>& paths) {
    return zx::editor::Editor::Open(zx::editor::EditorProgram(), options, paths);
  }
  fs::ProgramResult Skyfold(std::vector<std::string> args) {
    args.insert(args.begin(), ZX_SKYFOLD_BIN);
    auto r = fs::RunProgram(args);
    EXPECT_TRUE(r) << r.error().message();
    // A program that could not be run yields -1, which matches none of the expected exit codes, so
    // callers can read the result without checking it first.
    return r.value_or(fs::ProgramResult{-1, ""});
  }
  zx::platform::win32::testing::TempWindows windows_;
  std::string dir_;
};

TEST_F(ProcessCommandsTest, ListsAFolderGroupedByProcess) {
  auto a = File("reports/b.txt");
  auto b = File("a.txt");
  auto c = File("reports/c.log");
  auto viewer = Hold({"--app-name", "Report Viewer", "--app-type", "1", "--restartable"}, {a, b});
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto service = Hold({"--app-name", "Backup Service", "--app-type", "3", "--service", "BkSvc"}, {c});
  ASSERT_TRUE(service) << service.error().message();
  // The viewer was opened first and given reports/b.txt before a.txt, yet the service's group and
  // a.txt are expected first: the output does not follow the order of opening.
  const std::string expected = fmt::format(
      "Scanning {}\n\n"
      "Backup Service   PID {}   Service BkSvc   not restartable\n"
      "  locked files (1):\n"
      "    reports/c.log\n"
      "\n"
      "Report Viewer   PID {}   MainWindow   restartable\n"
      "  {}\n"
      "  locked files (2):\n"
      "    a.txt\n"
      "    reports/b.txt\n",
      dir_, service->pid(), viewer->pid(), std::filesystem::canonical(zx::editor::EditorProgram()).string());
  // The service's image cannot be read: the error record of that, which shares standard output
  // with the printed groups, comes before them; the groups are written in one piece.
  auto printed = [&](const zx::platform::fs::ProgramResult& r) {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(r.output.ends_with(expected)) << r.output;
    // Looks only at the text before the groups. If the output has 380 characters and the expected
    // text 300, that is the first 80. std::min keeps the unsigned subtraction from wrapping when
    // the output is the shorter one.
    EXPECT_NE(r.output.substr(0, r.output.size() - std::min(r.output.size(), expected.size()))
                  .find("failed to open process"),
              std::string::npos);
  };
  // The doubled slash and ".." must reduce to the plain folder in the "Scanning" line, and an
  // explicit path wins over the unknown user.
  printed(Skyfold({"list-process", "-p", dir_ + "//reports/..", "-u", "nobody"}));
  printed(Skyfold({"list-process", "-u", "u1"}));
  EXPECT_TRUE(viewer->Close());
  EXPECT_TRUE(service->Close());
}

TEST_F(ProcessCommandsTest, FileNobodyHoldsAndRefusedArguments) {
  auto f = File("free.txt");
  for (const char* command : {"list-process", "close-process"}) {
    auto r = Skyfold({command, "-p", f});
    // Having nothing to close counts as success for close-process too.
    EXPECT_EQ(r.exit_code, 0) << command;
    EXPECT_EQ(r.output, fmt::format("no running process is holding {} open\n", f)) << command;
  }
  auto none = Skyfold({"list-process"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_TRUE(none.output.starts_with("Error: either --path or --user-id is required\n")) << none.output;
  auto folder = Skyfold({"close-process", "-p", dir_});
  EXPECT_EQ(folder.exit_code, 1);
  EXPECT_NE(folder.output.find("Error: path must be a file, not a directory\n"), std::string::npos) << folder.output;
  EXPECT_EQ(Skyfold({"close-process"}).exit_code, 2);  // --path is required
  // Exit code 2 marks a command line that does not parse, 1 a request that the command itself
  // turns down.
  EXPECT_EQ(Skyfold({"list-process", "-p", f, "extra"}).exit_code, 2);
}

TEST_F(ProcessCommandsTest, ClosesRestartsAndForces) {
  auto f = File("report.txt");
  auto viewer = Hold({"--app-name", "Report Viewer", "--app-type", "1", "--restartable"}, {f});
  ASSERT_TRUE(viewer);
  auto closed = Skyfold({"close-process", "--restart", "-p", f});
  EXPECT_EQ(closed.exit_code, 0) << closed.output;
  EXPECT_NE(closed.output.find(fmt::format("closed: Report Viewer (pid {}, MainWindow, ", viewer->pid())),
            std::string::npos)
      << closed.output;
  EXPECT_FALSE(viewer->Running());
  auto again = zx::editor::Editor::Find(f);
  ASSERT_TRUE(again) << again.error().message();
  // A different pid shows that the file is held by a new process and not by the viewer that was
  // closed.
  EXPECT_NE(again->pid(), viewer->pid());
  auto plain = Skyfold({"close-process", "-p", f});
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_FALSE(again->Running());

  ::setenv("ZX_RESTARTMGR_WAIT_MS", "300", 1);
  auto stubborn = Hold({"--ignore-close"}, {f});
  ASSERT_TRUE(stubborn);
  auto refused = Skyfold({"close-process", "-p", f});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.output.find("Error: CloseLockingProcesses for path: RmShutdown failed"), std::string::npos)
      << refused.output;
  // The refused close must leave the editor running, otherwise the forced run below would have
  // nothing to close.
  EXPECT_TRUE(stubborn->Running());
  auto forced = Skyfold({"close-process", "--force", "-p", f});
  EXPECT_EQ(forced.exit_code, 0) << forced.output;
  EXPECT_NE(forced.output.find("closed: "), std::string::npos);
  EXPECT_FALSE(stubborn->Running());
}

}  // namespace
