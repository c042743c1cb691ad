/*
 * Feeds text to the aligner in one or more writes and compares the whole output, covering column
 * widths, where column blocks end and when held text is released.
 */
#include "common/tabwriter.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zx {
namespace {

TEST(TabWriter, AlignsColumnBlocksLikeTheListingsNeed) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // written in turn, then flushed
    std::string want;
  } cases[] = {
      {"one column, widest cell plus padding", {"a\tb\nccc\td\n"}, "a    b\nccc  d\n"},
      {"minimum width", {"\tx\n\ty\n"}, "  x\n  y\n"},
      {"last cell belongs to no column", {"a\tlong text here\nbb\tc\n"}, "a   long text here\nbb  c\n"},
      {"widths count characters, not bytes", {"é\t1\nab\t2\n"}, "é   1\nab  2\n"},
      {"a line with fewer cells ends the block", {"a\tb\tc\nx\nlonger\ty\tz\n"},
       "a  b  c\nx\nlonger  y  z\n"},
      {"nested blocks", {"a\tb\tc\naa\tbbbb\tc\nx\ty\n"}, "a   b     c\naa  bbbb  c\nx   y\n"},
      {"split writes", {"na", "me\tva", "lue\n", "n\tv\n"}, "name  value\nn     v\n"},
      {"unfinished line goes out on flush", {"k\tv\nkey\tval"}, "k    v\nkey  val"},
      {"empty input", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    // Minimum width 2 and padding 2, filled with spaces. A widest cell "ccc" makes its column 3 +
    // 2 = 5 wide, so "a" is followed by four spaces; empty cells give a column of 2.
    TabWriter w(out, 2, 2, 2);
    for (const auto& s : c.writes) w.Write(s);
    w.Flush();
    EXPECT_EQ(out.str(), c.want);
  }
}

TEST(TabWriter, ALineWithoutTabsWritesOutWhatIsHeld) {
  std::ostringstream out;
  TabWriter w(out, 2, 2, 2);
  w.Write("a\tb\n");
  EXPECT_EQ(out.str(), "");  // a later, wider cell could still widen the column
  w.Write("total\n");
  EXPECT_EQ(out.str(), "a  b\ntotal\n");
  // This row starts a new block: its column is 6 + 2 = 8 wide, while the "a" row already written
  // keeps its width of 3.
  w.Write("longer\tc\n");
  w.Flush();
  EXPECT_EQ(out.str(), "a  b\ntotal\nlonger  c\n");
}

}  // namespace
}  // namespace zx
