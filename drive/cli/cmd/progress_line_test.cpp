/*
 * Checks the upload status text on its own, then the redraw timing and the blanking of old text. A
 * hand-moved clock and a recorder of writes make both exact, with no sleeping.
 */
#include "drive/cli/cmd/progress_line.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zx::cmd {
namespace {

using namespace std::chrono_literals;

// The writer captures this object's address, so it must outlive the progressLine that uses it.
struct Terminal {
  std::vector<std::string> writes;
  std::function<void(std::string_view)> writer() {
    return [this](std::string_view t) { writes.emplace_back(t); };
  }
};

TEST(ProgressLine, ShowsFilesMiBAndRateAndAPercentageOnlyOnceTheWalkHasEnded) {
  struct Case {
    uploadProgress p;
    Clock::duration elapsed;
    std::string want;
  };
  // 3 MiB in 2 s is 1.5 MiB/s. Zero elapsed time gives rate 0.0 instead of a division by zero, and
  // an ended walk with no files counts as 100%.
  const std::vector<Case> cases = {
      {{1, 4, 3 * 1024 * 1024, false}, 2s, "1/4 files, 3.0 MiB, 1.5 MiB/s"},
      {{3, 4, 20 * 1024 * 1024, true}, 4s, "3/4 files, 20.0 MiB, 5.0 MiB/s, 75%"},
      {{0, 0, 0, true}, 0s, "0/0 files, 0.0 MiB, 0.0 MiB/s, 100%"},
      {{0, 2, 512 * 1024, false}, 0s, "0/2 files, 0.5 MiB, 0.0 MiB/s"},
  };
  for (const auto& c : cases) EXPECT_EQ(progressLine::Render(c.p, c.elapsed), c.want);
}

TEST(ProgressLine, RedrawsInPlaceAtMostTenTimesASecondAndErasesWhatItShowed) {
  ManualClock clock;
  Terminal t;
  progressLine line(clock, t.writer());
  line.Erase();  // nothing shown yet: nothing to blank
  EXPECT_TRUE(t.writes.empty());

  line.Draw({0, 10, 0, false});
  ASSERT_EQ(t.writes.size(), 1u);
  EXPECT_EQ(t.writes[0], "\r0/10 files, 0.0 MiB, 0.0 MiB/s");
  clock.advance(50ms);
  line.Draw({1, 10, 0, false});
  EXPECT_EQ(t.writes.size(), 1u);
  // Now exactly 100 ms after the first drawing, which is enough; the refused call at 50 ms didn't
  // restart the wait. 1 MiB in 0.1 s gives 10.0 MiB/s.
  clock.advance(50ms);
  line.Draw({1, 10, 1024 * 1024, true});
  const std::string longer = "1/10 files, 1.0 MiB, 10.0 MiB/s, 10%";
  ASSERT_EQ(t.writes.size(), 2u);
  EXPECT_EQ(t.writes[1], "\r" + longer);

  // A shorter status covers the tail of the longer one.
  clock.advance(100ms);
  line.Draw({1, 1, 0, false});
  ASSERT_EQ(t.writes.size(), 3u);
  const std::string shorter = "1/1 files, 0.0 MiB, 0.0 MiB/s";
  // The old text has 36 characters and the new one 29, so 7 spaces follow.
  EXPECT_EQ(t.writes[2], "\r" + shorter + std::string(longer.size() - shorter.size(), ' '));

  line.Erase();
  ASSERT_EQ(t.writes.size(), 4u);
  // Blanks 29 columns, not 36: the padding had already cleared the rest.
  EXPECT_EQ(t.writes[3], "\r" + std::string(shorter.size(), ' ') + "\r");
  // Whatever took the line's place is followed by the status at once.
  line.Draw({1, 1, 0, false});
  EXPECT_EQ(t.writes.size(), 5u);
}

}  // namespace
}  // namespace zx::cmd
