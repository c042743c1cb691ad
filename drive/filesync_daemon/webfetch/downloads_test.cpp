// Free names in the downloads folder.

#include "drive/filesync_daemon/webfetch/downloads.hpp"

#include <gtest/gtest.h>

namespace zx::webfetch {
namespace {

std::vector<collection::Entry> listed(std::initializer_list<const char*> names) {
  std::vector<collection::Entry> out;
  for (const char* n : names) {
    collection::Entry e;
    e.Name = n;
    out.push_back(e);
  }
  return out;
}

TEST(HandleDuplicates, PicksANameNoListedEntryHolds) {
  struct Case {
    std::string name;
    std::vector<collection::Entry> entries;
    std::string free;
  };
  const std::vector<Case> cases = {
      {"report.pdf", listed({"report.pdf", "report (1).pdf"}), "report (2).pdf"},
      {"report.pdf", listed({"REPORT.PDF"}), "report (1).pdf"},
      {"photo (3).jpg", listed({"photo (3).jpg"}), "photo (4).jpg"},
      {"photo (3).jpg", listed({"photo (3).jpg", "photo (9).jpg"}), "photo (10).jpg"},
      {"notes", listed({"notes"}), "notes (1)"},
      {"archive.tar.gz", listed({"archive.tar.gz"}), "archive.tar (1).gz"},
      {"a.txt", listed({"a.txt", "a (5)x.txt"}), "a (1).txt"},
      // Counters of names without an extension count too.
      {"notes", listed({"notes", "notes (1)"}), "notes (2)"},
      // A free-looking name that an entry holds in other letters is passed over.
      {"report.pdf", listed({"report.pdf", "REPORT (1).PDF"}), "report (2).pdf"},
  };
  for (const auto& c : cases) {
    auto got = HandleDuplicates(c.name, c.entries);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.free) << c.name;
  }
}

TEST(HandleDuplicates, ACounterTooLargeToReadIsAnError) {
  EXPECT_FALSE(HandleDuplicates("x (99999999999999999999999).txt", listed({"x.txt"})));
  EXPECT_FALSE(HandleDuplicates("x.txt", listed({"x.txt", "x (99999999999999999999999).txt"})));
}

}  // namespace
}  // namespace zx::webfetch
