#include "provider/cli/placeholder_commands.hpp"

#include <gtest/gtest.h>

namespace zx::skyfold::cli {
namespace {

TEST(PlaceholderPaths, OnlyAClimbOutOfTheRootLeavesIt) {
  struct Case {
    const char* relative;
    bool leaves;
  } cases[] = {
      {"..", true},         {"..\\other", true}, {"../other", true}, {"..notes", false},
      {"..notes\\a", false}, {"a\\..b", false},  {".", false},       {"a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(relativePathLeavesRoot(c.relative), c.leaves) << c.relative;
}

TEST(PlaceholderPaths, RowsShowTheRootByNameBelowItAndInFullForItself) {
  const std::string root = "C:\\sync\\Zembrix-demo";
  EXPECT_EQ(displayPath(root, root), root);
  EXPECT_EQ(displayPath("c:\\SYNC\\zembrix-demo", root), "c:\\SYNC\\zembrix-demo") << "the root in other letter case";
  EXPECT_EQ(displayPath(root + "\\a\\b.txt", root), "Root\\a\\b.txt");
  EXPECT_EQ(displayPath("C:\\sync\\other.txt", root), "C:\\sync\\other.txt");
}

TEST(PlaceholderActOptions, LaterOptionsWinAndUseAndShortAreRequired) {
  auto config = getPlaceholderActOption({withUse("first"), withShort("help"), withEndpoint("/a"), withUse("second"),
                                         withLogMessage("[CLI] acting")});
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->use, "second");
  EXPECT_EQ(config->endpoint, "/a");
  EXPECT_EQ(config->logMessage, "[CLI] acting");
  EXPECT_TRUE(config->actFunc) << "the plain call by default";

  auto noUse = getPlaceholderActOption({withShort("help")});
  ASSERT_FALSE(noUse);
  EXPECT_EQ(noUse.error().message(), "placeholder cmd option: use is required");
  auto noShort = getPlaceholderActOption({withUse("x"), withShort("y"), withShort("")});
  ASSERT_FALSE(noShort);
  EXPECT_EQ(noShort.error().message(), "placeholder cmd option: short is required");
}

}  // namespace
}  // namespace zx::skyfold::cli
