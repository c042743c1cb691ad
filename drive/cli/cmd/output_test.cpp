/*
 * Pins the exact text of durations, ids, delimited rows and right-aligned times. Passing no
 * terminal fixes the width at 80 columns, so the padding can be checked by arithmetic on any
 * machine.
 */
#include "drive/cli/cmd/output.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zx::cmd {
namespace {

using namespace std::chrono_literals;

TEST(Output, DurationsIdsAndDelimitedRows) {
  // Around the one-second switch: 350.9 ms is cut to 350ms, while 61.237 s is rounded to two
  // decimals and stays in seconds.
  struct {
    std::chrono::nanoseconds d;
    const char* want;
  } durations[] = {{999ms, "999ms"}, {350900us, "350ms"}, {1s, "1.00s"}, {61237ms, "61.24s"}, {0ns, "0ms"}};
  for (const auto& c : durations) EXPECT_EQ(formatDuration(c.d), c.want);

  auto id = *collection::UUIDToID("0123abcd-0000-4000-8000-00000000beef");
  EXPECT_EQ(idStr("uuid", collection::ID{}), "");
  EXPECT_EQ(idStr("uuid", id), "0123abcd-0000-4000-8000-00000000beef");
  // The format is matched by case, so "UUID" falls through to base64.
  EXPECT_EQ(idStr("UUID", id), "ASOrzQAAQACAAAAAAAC+7w==");

  std::ostringstream rows;
  printWithDelimln(rows, false);
  printWithDelimln(rows, false, "one");
  printWithDelimln(rows, true, "a,b", 7, true);
  printWithDelimln(rows, true, "say \"hi\"", "two\nlines", "plain 'x'");
  printWithDelimln(rows, false, "a,b", "q\"");
  printWithDelim(rows, false, "x", std::string("y"), false);
  EXPECT_EQ(rows.str(),
            "\none\n\"a,b\",7,true\n\"say \"\"hi\"\"\",\"two\nlines\",plain 'x'\na,b\tq\"\nx\ty\tfalse");
}

TEST(Output, ElapsedTimesEndAtTheRightEdgeOfAnEightyColumnNonTerminal) {
  std::ostringstream out;
  // 72 columns of label and 3 of "5ms" leave 5 of 80; the label of 81 below leaves none and gets
  // the minimum of 2.
  writeAlignedElapsed(out, nullptr, 72, 5ms);
  EXPECT_EQ(out.str(), std::string(5, ' ') + "5ms");
  out.str("");
  writeAlignedElapsed(out, nullptr, 81, 5ms);
  EXPECT_EQ(out.str(), "  5ms");
  out.str("");
  // Characters, not bytes, of the label.
  writeAlignedLabelElapsed(out, nullptr, "    \u2514\u2500 total", 1500ms);
  EXPECT_EQ(out.str(), "    \u2514\u2500 total" + std::string(80 - 12 - 5, ' ') + "1.50s");

  std::ostringstream progress;
  // Only the output is set, so the terminal stays null and the width is 80.
  shareOptions o{&progress};
  auto done = o.stepBlock("Sharing");
  o.step(std::string(70, 'l'))();
  done();
  auto text = progress.str();
  // Indent and label take 72 columns, so a time of up to four characters, such as "99ms", leaves
  // at least four spaces.
  EXPECT_TRUE(text.starts_with("  Sharing\n  " + std::string(70, 'l') + "    ")) << text;
  EXPECT_NE(text.find("ms\n    \u2514\u2500 total "), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(Output, PrinterFiltersNameAKindOfNode) {
  EXPECT_EQ(newPrinterOption("uuid", "file,dir", false, false, false).filterType, "FILE,DIR");
  EXPECT_EQ(newPrinterOption("", "directory", true, true, false).filterType, "DIRECTORY");
  // Runs in a child process, since the fatal log entry exits with status 1.
  EXPECT_EXIT(newPrinterOption("", "", false, false, false), ::testing::ExitedWithCode(1), "Invalid filter type: ");
}

}  // namespace
}  // namespace zx::cmd
