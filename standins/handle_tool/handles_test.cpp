#include "standins/handle_tool/handles.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "platform/fs/process.hpp"
#include "platform/fs/testing.hpp"

namespace zx::handletool {
namespace {

std::string RunTool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{ZX_HANDLE_TOOL_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::fs::RunProgram(argv);
  EXPECT_TRUE(r);
  return r ? r->output : std::string();
}

TEST(HandleTool, ListsTheProcessesHoldingAFileUntilTheyCloseIt) {
  platform::fs::testing::TempFolder dir;
  std::string path = dir / "Plan Q3.xlsx";
  std::ofstream(path) << "x";
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);

  std::string out = RunTool({"-accepteula", "-nobanner", path});
  std::string pid = std::to_string(::getpid());
  EXPECT_NE(out.find("pid: " + pid), std::string::npos) << out;
  EXPECT_NE(out.find("type: File"), std::string::npos) << out;
  EXPECT_NE(out.find(": " + path + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sysinternals"), std::string::npos);

  // The name is a fragment compared without letter case; the banner comes unless left out.
  std::string upper = RunTool({"-accepteula", "PLAN Q3.XLSX"});
  EXPECT_NE(upper.find("Sysinternals - www.sysinternals.com"), std::string::npos);
  EXPECT_NE(upper.find("pid: " + pid), std::string::npos) << upper;

  auto listed = FindFileHandles(path);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].pid, ::getpid());
  EXPECT_EQ(listed[0].handle, fd);

  ::close(fd);
  EXPECT_EQ(RunTool({"-accepteula", "-nobanner", path}), "No matching handles found.\n");
  EXPECT_NE(RunTool({}).find("usage"), std::string::npos);
}

}  // namespace
}  // namespace zx::handletool
