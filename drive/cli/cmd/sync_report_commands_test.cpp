// The row helpers of the inspection commands: doctor's tree and file name, list-lock-info's
// lock time.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "drive/cli/cmd/doctor.hpp"
#include "drive/cli/cmd/lock_info.hpp"

namespace zx::cmd {
namespace {

// Runs with TZ set, then puts the zone back.
struct ZoneScope {
  explicit ZoneScope(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ZoneScope() {
    if (saved) ::setenv("TZ", saved->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  std::optional<std::string> saved;
};

TEST(Doctor, TheResultFileIsNamedInLocalTimeWithoutLeadingZerosAndASafeUser) {
  ZoneScope zone("UTC");
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 6;
  tm.tm_mday = 3;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  EXPECT_EQ(createFileSystemSafeResultFileName("u@x.test", when), "sync_status_2025-July-3-Time-9-5-7_u@x.test.csv");
  EXPECT_EQ(createFileSystemSafeResultFileName("..\\..\\x", when), "sync_status_2025-July-3-Time-9-5-7_.._.._x.csv");
}

TEST(Doctor, EveryEntryHangsUnderItsNearestAncestorInTheReply) {
  auto entry = [](const std::string& path) { return nlohmann::json{{"Pathname", path}, {"SyncStatus", "Error"}}; };
  // Docs2 is left out of the reply; its file must not hang under Docs, whose name it starts with.
  nlohmann::json map = {{"C:\\R", entry("C:\\R")},
                        {"C:\\R\\Docs", entry("C:\\R\\Docs")},
                        {"C:\\R\\Docs\\a.txt", entry("C:\\R\\Docs\\a.txt")},
                        {"C:\\R\\Docs2\\Drafts\\b.txt", entry("C:\\R\\Docs2\\Drafts\\b.txt")}};
  const auto nodes = convertMaptoSortedSlice(map);
  ASSERT_EQ(nodes.size(), 4u);
  std::map<std::string, std::vector<std::string>> children;
  for (const auto& n : nodes) {
    auto& list = children[n.Value["Pathname"].get<std::string>()];
    for (auto c : n.children) list.push_back(nodes[c].Value["Pathname"]);
  }
  EXPECT_EQ(nodes[0].Value["Pathname"], "C:\\R");
  EXPECT_EQ(nodes[0].nodeDepth, 2u);
  EXPECT_EQ(children["C:\\R"], (std::vector<std::string>{"C:\\R\\Docs", "C:\\R\\Docs2\\Drafts\\b.txt"}));
  EXPECT_EQ(children["C:\\R\\Docs"], (std::vector<std::string>{"C:\\R\\Docs\\a.txt"}));
}

TEST(LockInfo, ALockTimeIsShownInLocalTimeInTheServersLayout) {
  ZoneScope zone("Europe/Berlin");
  EXPECT_EQ(convertLockedAtToLocalTime("2026-12-16 23:30:00"), "2026-12-17 00:30:00");
  EXPECT_EQ(convertLockedAtToLocalTime("2026-12-16T23:30:00Z"), "");
  EXPECT_EQ(convertLockedAtToLocalTime(""), "");
}

}  // namespace
}  // namespace zx::cmd
