#include "provider/cli/process_groups.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zx::skyfold::cli {
namespace {

using rstrtmgr::ProcessInfo;

TEST(ProcessGroups, OneGroupPerProcessSortedByNameThenPid) {
  ProcessInfo late{30, "Editor", "", rstrtmgr::AppTypeMainWindow, true, "C:\\e.exe"};
  ProcessInfo early{7, "Editor", "", rstrtmgr::AppTypeMainWindow, false, ""};
  ProcessInfo tool{5, "Zip", "", rstrtmgr::AppTypeConsole, false, ""};
  LocksByPath locks{{"C:\\d\\c.txt", {late}},
                    {"C:\\d\\a.txt", {late, tool}},
                    {"C:\\d\\b.txt", {late}},
                    {"C:\\other\\x.txt", {early}}};
  auto groups = groupByProcess(locks);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].process.PID, 7u);
  EXPECT_EQ(groups[1].process.PID, 30u);
  EXPECT_EQ(groups[1].paths, (std::vector<std::string>{"C:\\d\\a.txt", "C:\\d\\b.txt", "C:\\d\\c.txt"}));
  EXPECT_EQ(groups[2].process.AppName, "Zip");

  std::ostringstream out;
  ASSERT_TRUE(printProcessGroups(out, locks, "C:\\d"));
  EXPECT_EQ(out.str(),
            "Editor   PID 7   MainWindow   not restartable\n"
            "  locked files (1):\n"
            "    C:\\other\\x.txt\n"
            "\n"
            "Editor   PID 30   MainWindow   restartable\n"
            "  C:\\e.exe\n"
            "  locked files (3):\n"
            "    a.txt\n"
            "    b.txt\n"
            "    c.txt\n"
            "\n"
            "Zip   PID 5   Console   not restartable\n"
            "  locked files (1):\n"
            "    a.txt\n");
}

TEST(ProcessGroups, WriteFailureIsReported) {
  std::ostringstream out;
  out.setstate(std::ios::badbit);
  auto printed = printProcessGroups(out, {{"C:\\a", {ProcessInfo{1, "A", "", {}, false, ""}}}});
  ASSERT_FALSE(printed);
  EXPECT_EQ(printed.error().message(), "failed to print locking processes");
}

}  // namespace
}  // namespace zx::skyfold::cli
