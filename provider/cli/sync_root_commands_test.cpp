#include "provider/cli/sync_root_commands.hpp"

#include <gtest/gtest.h>

namespace zx::skyfold::cli {
namespace {

TEST(BadPathMatches, OnlyTheLastElementOfEachPathIsTestedAndAVolumeRootIsItsSeparator) {
  const std::vector<kernel32::EntryPath> paths = {
      {"C:\\", true},        {"C:\\odd.\\fine", false}, {"C:\\a\\CON.txt", false},
      {"C:\\a\\b c", false}, {"C:\\a\\tab\there", false}};
  const auto matches = collectBadPathMatches(paths);
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(matches[0].Path, "C:\\");
  EXPECT_EQ(matches[0].Segment, "\\");
  EXPECT_EQ(matches[0].Reason, "invalid Windows path segment \"\\\\\": invalid character '\\\\'");
  EXPECT_EQ(matches[1].Segment, "CON.txt");
  EXPECT_EQ(matches[1].Reason, "invalid Windows path segment \"CON.txt\": reserved device name");
  EXPECT_EQ(matches[2].Segment, "tab\there");
  EXPECT_EQ(matches[2].Reason, "invalid Windows path segment \"tab\\there\": control character");
}

}  // namespace
}  // namespace zx::skyfold::cli
