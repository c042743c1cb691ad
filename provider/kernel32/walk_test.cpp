#include "provider/kernel32/walk.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/cfapi/demo/demo_provider.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/journal.hpp"
#include "platform/fs/errors.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/error.hpp"
#include "platform/win32/find.hpp"
#include "platform/win32/testing.hpp"

namespace zx::skyfold::kernel32 {
namespace {

namespace cfapi = platform::cfapi;
namespace win32 = platform::win32;

class Walk : public ::testing::Test {
 protected:
  void Put(const std::string& rel) {
    std::filesystem::create_directories(std::filesystem::path(win.N(rel)).parent_path());
    std::ofstream(win.N(rel)) << rel;
  }
  void Dir(const std::string& rel) { std::filesystem::create_directories(win.N(rel)); }
  // The walked paths, each folder marked with a separator at its end.
  static std::vector<std::string> Paths(const std::vector<EntryPath>& walked, const std::string& sep = "\\") {
    std::vector<std::string> out;
    for (const auto& e : walked) out.push_back(e.Path + (e.IsDir ? sep : ""));
    return out;
  }
  win32::testing::TempWindows win;
  zx::log::Entry log;
};

TEST_F(Walk, ListsTheTreeDepthFirstRootFirstAndStaysOutOfLinksInBothPathForms) {
  Put("r/b/y.txt");
  Put("r/a/z/deep.txt");
  Put("r/a/x.txt");
  Put("r/c.txt");
  Dir("r/e");
  std::filesystem::create_directory_symlink(win.N(""), win.N("r/a/parent"));
  std::filesystem::create_directory_symlink(win.N("r"), win.N("r/self"));

  // A Windows path, and the same folder by its Linux path, which is used as it stands: the
  // entries come in the root's own form.
  for (const std::string& root : {std::string("C:\\r"), win.N("r")}) {
    const std::string sep = root.starts_with('/') ? "/" : "\\";
    std::vector<std::string> expected;
    for (std::string rel : {"", "a/", "a/parent/", "a/x.txt", "a/z/", "a/z/deep.txt", "b/", "b/y.txt", "c.txt", "e/",
                            "self/"}) {
      std::string path = root + (rel.empty() ? "/" : "/" + rel);
      for (std::size_t at = root.size(); at < path.size(); ++at)
        if (path[at] == '/') path.replace(at, 1, sep);
      expected.push_back(path);
    }
    auto walked = GetSubTreePathsNoCallback(root, log);
    ASSERT_TRUE(walked.has_value()) << root << ": " << walked.error().message();
    EXPECT_EQ(Paths(*walked, sep), expected);
    EXPECT_EQ(log.fields().count("resultSize"), 1u);

    auto file = GetSubTreePathsNoCallback(root + sep + "c.txt", log);
    ASSERT_TRUE(file.has_value()) << root;
    EXPECT_EQ(Paths(*file, sep), std::vector<std::string>{root + sep + "c.txt"});
  }
}

TEST_F(Walk, OneFolderThatCannotBeListedFailsTheWholeWalk) {
  Put("r/a/x.txt");
  Put("r/b/y.txt");
  platform::fs::InjectFault("readdir", "C:\\r\\b", win32::ERROR_ACCESS_DENIED);
  auto walked = GetSubTreePathsNoCallback("C:\\r", log);
  ASSERT_FALSE(walked.has_value());
  EXPECT_TRUE(walked.error().message().starts_with(
      "failed to GetEntriesNoCallback: Invalid handle from FindFirstFileExW. LastErr: Access is denied., "
      "cleanRequestPath: C:\\r\\b"))
      << walked.error().message();
  EXPECT_TRUE(platform::fs::HasCode(walked.error(), win32::ERROR_ACCESS_DENIED));

  auto missing = GetSubTreePathsNoCallback("C:\\r\\none", log);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("failed to get root stat info")) << missing.error().message();
}

// Folders enough that the find's helpers list many of them ahead of the walk: the order is still
// the walk's own, and a folder near the end that cannot be listed still fails the walk with its
// own error, however early a helper listed it.
TEST_F(Walk, FoldersListedAheadKeepTheWalksOrderAndFailures) {
  std::vector<std::string> expected{"C:\\r\\"};
  for (int d = 0; d < 24; ++d) {
    const std::string dir = fmt::format("r/d{:02}", d);
    expected.push_back(fmt::format("C:\\r\\d{:02}\\", d));
    for (int f = 0; f < 9; ++f) {
      Put(fmt::format("{}/f{}.txt", dir, f));
      expected.push_back(fmt::format("C:\\r\\d{:02}\\f{}.txt", d, f));
    }
    expected.push_back(fmt::format("C:\\r\\d{:02}\\s\\", d));
    for (int g = 0; g < 3; ++g) {
      Put(fmt::format("{}/s/g{}.txt", dir, g));
      expected.push_back(fmt::format("C:\\r\\d{:02}\\s\\g{}.txt", d, g));
    }
  }
  for (int round = 0; round < 3; ++round) {
    auto walked = GetSubTreePathsNoCallback("C:\\r", log);
    ASSERT_TRUE(walked.has_value()) << walked.error().message();
    ASSERT_EQ(Paths(*walked), expected) << round;
  }

  platform::fs::InjectFault("readdir", "C:\\r\\d22\\s", win32::ERROR_ACCESS_DENIED);
  auto failed = GetSubTreePathsNoCallback("C:\\r", log);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("cleanRequestPath: C:\\r\\d22\\s"), std::string::npos)
      << failed.error().message();
  EXPECT_TRUE(platform::fs::HasCode(failed.error(), win32::ERROR_ACCESS_DENIED));
  // The fault was taken once, by the one listing of that folder.
  auto again = GetSubTreePathsNoCallback("C:\\r", log);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(Paths(*again), expected);
}

TEST_F(Walk, AListingMayReachItsBoundButNotPassIt) {
  constexpr std::size_t kBound = 300;
  // The find-first entry and `kBound` find-next entries, dot entries included.
  win32::testing::ServeSyntheticListing(kBound + 1);
  auto at_bound = GetEntriesWithInfoNoCallback("C:\\r", kBound);
  ASSERT_TRUE(at_bound.has_value()) << at_bound.error().message();
  EXPECT_EQ(at_bound->size(), kBound - 1);
  EXPECT_EQ(at_bound->front().Name, "e2");

  win32::testing::ServeSyntheticListing(kBound + 2);
  auto over = GetEntriesWithInfoNoCallback("C:\\r", kBound);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().message(), "Max iteration reached: 300");

  Dir("r/empty");
  auto empty = GetEntriesWithInfoNoCallback("C:\\r\\empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(GetEntriesWithInfoNoCallback(std::string("C:\\r\0x", 6)).has_value());
}

// A sync root connected to its provider: the walk lists the placeholders on disk and leaves the
// folders that are not populated yet as they are.
TEST_F(Walk, AWalkOfAConnectedRootRaisesNoPopulation) {
  std::string source = win.volumes().root() + "/source";
  std::filesystem::create_directories(source + "/docs");
  std::ofstream(source + "/docs/a.txt") << "alpha";
  std::ofstream(source + "/small.txt") << "hello";
  auto provider = cfapi::demo::DemoProvider::Start({"C:\\r", source, "user-1", true});
  ASSERT_TRUE(provider.has_value()) << provider.error().message();
  std::vector<std::string> names;
  ASSERT_EQ(cfapi::driver::List("C:\\r", &names), win32::S_OK);
  cfapi::ClearJournal();

  auto walked = GetSubTreePathsNoCallback("C:\\r", log);
  ASSERT_TRUE(walked.has_value()) << walked.error().message();
  EXPECT_EQ(Paths(*walked), (std::vector<std::string>{"C:\\r\\", "C:\\r\\docs\\", "C:\\r\\small.txt"}));
  for (const auto& e : cfapi::Journal()) {
    EXPECT_NE(e.type, static_cast<std::uint32_t>(cfapi::CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS)) << e.path;
  }
  (*provider)->Stop();
}

}  // namespace
}  // namespace zx::skyfold::kernel32
