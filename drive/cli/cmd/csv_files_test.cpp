#include "drive/cli/cmd/csv_files.hpp"

#include <gtest/gtest.h>

namespace zx::cmd {
namespace {

TEST(CSVFiles, NamesFromOthersBecomeOneSafeSegment) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{{"Team plans", "Team plans"},
                                                                                 {"..", "_"},
                                                                                 {".", "_"},
                                                                                 {"..\\x", ".._x"},
                                                                                 {"../x", ".._x"},
                                                                                 {"a:b*c?\"d\"<e>|f", "a_b_c__d__e__f"},
                                                                                 {"tab\tnew\nline\x7f", "tab_new_line_"},
                                                                                 {"", ""}})
    EXPECT_EQ(safeSegment(in), want) << in;
}

TEST(CSVFiles, PathsStayInTheOutputFolder) {
  EXPECT_EQ(pathInFolder("out", "a.csv", "Error creating file"), "out/a.csv");
  EXPECT_EQ(pathInFolder("", "a.csv", "Error creating file"), "a.csv");
  EXPECT_EQ(pathInFolder("/tmp/out/", "a.csv", "Error creating file"), "/tmp/out/a.csv");
  EXPECT_EXIT(pathInFolder("out", "../a.csv", "Error renaming file"), ::testing::ExitedWithCode(1),
              "Error renaming file: ");
}

}  // namespace
}  // namespace zx::cmd
