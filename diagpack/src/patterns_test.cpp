#include "diagpack/src/patterns.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "diagpack/src/test_support.hpp"

namespace zx::diagpack {
namespace {

TEST(Patterns, TwoPerDriveThenTwentyTwoForTheDataRoots) {
  testing::Machine m;
  ::setenv("PROGRAMDATA", "C:\\ProgramData", 1);
  auto patterns = getPatterns();
  ASSERT_EQ(patterns.size(), 26u);
  EXPECT_EQ(patterns[0], "C:\\Users\\*\\AppData\\Local\\Zembrix\\Brisvel\\logs\\*");
  EXPECT_EQ(patterns[1], "C:\\Users\\*\\AppData\\Local\\Zembrix\\drive\\logs\\*");
  EXPECT_EQ(patterns[3], "D:\\Users\\*\\AppData\\Local\\Zembrix\\drive\\logs\\*");
  EXPECT_EQ(patterns[4], "C:\\ZembrixData\\brisvel\\logs\\*");
  EXPECT_EQ(patterns[14], "C:\\ZembrixData\\daemon\\certificates\\*.pem");
  EXPECT_EQ(patterns[15], "C:\\ProgramData\\ZembrixData\\brisvel\\logs\\*");
  ::unsetenv("PROGRAMDATA");
  const auto withoutProgramData = getPatterns();
  ASSERT_EQ(withoutProgramData.size(), 26u);
  EXPECT_EQ(withoutProgramData[15], "ZembrixData\\brisvel\\logs\\*");
}

TEST(Patterns, ExpansionMatchesDotNamesInNameOrderCaseSensitivelyAndOnlyOnce) {
  testing::Machine m;
  m.Put("Users/bob/AppData/Local/Zembrix/drive/logs/b.log", "");
  m.Put("Users/bob/AppData/Local/Zembrix/drive/logs/.hidden", "");
  m.Put("Users/amy/AppData/Local/Zembrix/drive/logs/a.log", "");
  m.Put("ZembrixData/daemon/certifi/ca.pem", "");
  m.Put("ZembrixData/daemon/certifi/ca.PEM", "");
  std::filesystem::create_directories(m.N("Users/amy/AppData/Local/Zembrix/drive/logs/sub"));
  // Both data roots name the same folder: each file there once.
  ::setenv("PROGRAMDATA", "C:\\", 1);
  auto files = unGlob(getPatterns());
  const std::vector<std::string> expected = {
      "C:\\Users\\amy\\AppData\\Local\\Zembrix\\drive\\logs\\a.log",
      "C:\\Users\\amy\\AppData\\Local\\Zembrix\\drive\\logs\\sub",
      "C:\\Users\\bob\\AppData\\Local\\Zembrix\\drive\\logs\\.hidden",
      "C:\\Users\\bob\\AppData\\Local\\Zembrix\\drive\\logs\\b.log",
      "C:\\ZembrixData\\daemon\\certifi\\ca.pem",
  };
  EXPECT_EQ(files, expected);
  EXPECT_TRUE(unGlob({"C:\\Users\\[bob\\*"}).empty());
}

TEST(Patterns, ExpansionEntersNoLinkedFolder) {
  testing::Machine m;
  m.Put("Users/bob/AppData/Local/Zembrix/drive/logs/b.log", "");
  m.Put("secret/AppData/Local/Zembrix/drive/logs/s.log", "");
  m.Put("elsewhere/Local/Zembrix/drive/logs/e.log", "");
  std::filesystem::create_directory_symlink(m.N("secret"), m.N("Users/eve"));
  std::filesystem::create_directories(m.N("Users/mal"));
  std::filesystem::create_directory_symlink(m.N("elsewhere"), m.N("Users/mal/AppData"));
  // A link at the end is listed (the open refuses it), never entered.
  std::filesystem::create_symlink(m.N("secret"), m.N("Users/bob/AppData/Local/Zembrix/drive/logs/z"));
  auto files = unGlob({"C:\\Users\\*\\AppData\\Local\\Zembrix\\drive\\logs\\*"});
  const std::vector<std::string> expected = {
      "C:\\Users\\bob\\AppData\\Local\\Zembrix\\drive\\logs\\b.log",
      "C:\\Users\\bob\\AppData\\Local\\Zembrix\\drive\\logs\\z",
  };
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace zx::diagpack
