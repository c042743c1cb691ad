// cfdemo and cfdriver as separate programs: the driver served on the provider's socket.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/child_process.hpp"
#include "platform/fs/process.hpp"
#include "platform/win32/testing.hpp"

namespace zx::platform::cfapi {
namespace {

using namespace std::chrono_literals;

TEST(CfDemo, ServesTheDriverToCfdriverAndFailsReadsOnceStopped) {
  win32::testing::TempWindows win;
  const std::string source = win.volumes().root() + "/source";
  std::filesystem::create_directories(source + "/docs");
  std::filesystem::create_directories(win.N("r"));
  std::ofstream(source + "/small.txt") << "hello";
  std::ofstream(source + "/big.bin") << std::string(3 << 20, 'x');
  const std::string socket = win.volumes().root() + "/driver.sock";

  auto demo = ChildProcess::Start({ZX_CFDEMO_BIN, "serve", "C:\\r", source}, {{"ZX_CFAPI_DRIVER=" + socket}});
  ASSERT_TRUE(demo);
  ASSERT_TRUE((*demo)->WaitForLine("serving", 10s));
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::setenv("ZX_CFAPI_DRIVER", socket.c_str(), 1);
  auto ls = fs::RunProgram({ZX_CFDRIVER_BIN, "ls", "C:\\r"});
  ASSERT_TRUE(ls);
  EXPECT_EQ(ls->output, "big.bin\ndocs\nsmall.txt\n");
  auto read = fs::RunProgram({ZX_CFDRIVER_BIN, "read", "C:\\r\\small.txt", "--image", "C:\\Tools\\cat.exe"});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->exit_code, 0) << read->output;
  EXPECT_EQ(read->output, "hello");
  ::unsetenv("ZX_CFAPI_DRIVER");

  // In a program without the connection, data not on disk cannot be read.
  auto elsewhere = fs::RunProgram({ZX_CFDRIVER_BIN, "read", "C:\\r\\big.bin"});
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(elsewhere->exit_code, 1);
  EXPECT_NE(elsewhere->output.find("0x8007016a"), std::string::npos) << elsewhere->output;

  // A relative path is the working folder's: it reaches the serving program, which fills it.
  ::setenv("ZX_CFAPI_DRIVER", socket.c_str(), 1);
  const auto here = std::filesystem::current_path();
  std::filesystem::current_path(win.N("r"));
  auto relative = fs::RunProgram({ZX_CFDRIVER_BIN, "read", "big.bin"});
  std::filesystem::current_path(here);
  ::unsetenv("ZX_CFAPI_DRIVER");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->exit_code, 0) << relative->output.substr(0, 200);
  EXPECT_TRUE(relative->output == std::string(3 << 20, 'x')) << relative->output.substr(0, 200);

  // A file of more than one block comes out whole, into a file of the caller's.
  ::setenv("ZX_CFAPI_DRIVER", socket.c_str(), 1);
  const std::string out = win.volumes().root() + "/big.out";
  auto big = fs::RunProgram({ZX_CFDRIVER_BIN, "read", "C:\\r\\big.bin", "--out", out});
  ::unsetenv("ZX_CFAPI_DRIVER");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->exit_code, 0) << big->output;
  EXPECT_EQ(big->output, "");
  std::ifstream written(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), std::string(3 << 20, 'x'));
  EXPECT_EQ((*demo)->Stop(), 0);
  ::setenv("ZX_CFAPI_DRIVER", socket.c_str(), 1);
  auto stopped = fs::RunProgram({ZX_CFDRIVER_BIN, "read", "C:\\r\\big.bin"});
  ::unsetenv("ZX_CFAPI_DRIVER");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->exit_code, 1);
}

// A word that is no subcommand is named, not taken for a missing subcommand.
TEST(CfDriver, NamesAnUnknownWord) {
  auto bogus = fs::RunProgram({ZX_CFDRIVER_BIN, "--bogus"});
  ASSERT_TRUE(bogus);
  EXPECT_NE(bogus->exit_code, 0);
  EXPECT_NE(bogus->output.find("The following argument was not expected: --bogus"), std::string::npos) << bogus->output;
  auto none = fs::RunProgram({ZX_CFDRIVER_BIN});
  ASSERT_TRUE(none);
  EXPECT_NE(none->exit_code, 0);
  EXPECT_NE(none->output.find("A subcommand is required"), std::string::npos) << none->output;
}

}  // namespace
}  // namespace zx::platform::cfapi
