// The test-keyed program run as the service by the scm driver, on a temporary PROGRAMDATA and
// volume C:, as an operator would run it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "common/test_dir.hpp"
#include "common/test_wait.hpp"

namespace zx::updater::daemon::windows {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

std::string read(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override { stdfs::create_directories(c_drive / "ProgramData"); }
  void TearDown() override {
    if (stdfs::exists(status_file) && !stdfs::exists(status_file.string() + ".exit")) scm("stop");
  }

  // One command line through the shell, with the machine's environment of this test.
  Outcome shell(const std::string& command) {
    const std::string line = "env PROGRAMDATA='C:\\ProgramData' ZX_VOLUME_C=" + c_drive.string() +
                             " ZX_CONSOLE_STATE=" + (root / "console").string() + " " + command + " >" +
                             (root / "out").string() + " 2>" + (root / "err").string();
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(root / "out"), read(root / "err")};
  }
  Outcome updater(const std::string& args) { return shell(std::string(ZX_TEST_KEYED_UPDATER) + " " + args); }
  Outcome scm(const std::string& command) {
    std::string line = std::string(ZX_SCM) + " " + command + " --status " + status_file.string();
    if (command == "start") line += " --name zembrix.updater.sys.prod -- " + std::string(ZX_TEST_KEYED_UPDATER) + " run -d";
    return shell(line);
  }
  std::string log() const { return read(data / "logs" / "updater_rCURRENT.log"); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }

  zx::testing::TestDir dir{"zx-updater-service"};
  stdfs::path root = dir.path();
  stdfs::path c_drive = root / "c";
  stdfs::path data = c_drive / "ProgramData" / "ZembrixData" / "updater";
  stdfs::path status_file = root / "status";
};

TEST_F(Service, RunFromAShellIsRefusedByTheServiceControlManager) {
  Outcome run = updater("run -d");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: IO error in winapi call\n");
}

TEST_F(Service, RunsItsChecksUntilStopped) {
  ASSERT_EQ(updater("config --frequency 0").status, 0);
  Outcome started = scm("start");
  ASSERT_EQ(started.status, 0) << started.out << started.err;
  EXPECT_EQ(started.out, "RUNNING accepts=1 win32=0 specific=0\n");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("check for update success"); }, 30s)) << log();
  EXPECT_TRUE(logged("Windows service loop starting..."));
  EXPECT_TRUE(logged("Checking for update!"));

  EXPECT_EQ(scm("interrogate").out, "RUNNING accepts=1 win32=0 specific=0\n");
  Outcome stopped = scm("stop");
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  EXPECT_EQ(stopped.out, "STOPPED accepts=0 win32=0 specific=0\nexited 0\n");
  EXPECT_TRUE(logged("Received stop signal"));
  EXPECT_TRUE(logged("stopping service!"));
}

TEST_F(Service, UnreadablePreferencesStopItWithItsOwnExitCode) {
  ASSERT_EQ(updater("config --disable-autoupdate").status, 0);
  ASSERT_EQ(scm("start").status, 0);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return logged("Windows service loop starting..."); }, 30s)) << log();

  std::ofstream(data / "store" / "preferences", std::ios::trunc) << "{ not json";
  ASSERT_TRUE(zx::testing::WaitFor([&] { return stdfs::exists(status_file.string() + ".exit"); }, 30s));
  EXPECT_EQ(scm("query").out, "STOPPED accepts=0 win32=1066 specific=2\nexited 0\n");
  EXPECT_TRUE(logged("service stopped on a failure"));
}

}  // namespace
}  // namespace zx::updater::daemon::windows
