#include "common/log/rotating_file.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <sstream>

#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/logging/test_support.hpp"

namespace zx::logging {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::TempDir;

// A clock the test moves by hand; rotation and clean-up read it from two threads.
struct TestClock {
  std::atomic<std::int64_t> ms{1700000000000};
  std::function<std::chrono::system_clock::time_point()> fn() {
    return [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms.load())); };
  }
};

std::string Gunzip(const fs::path& p) {
  gzFile f = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> Names(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return {names.begin(), names.end()};
}

TEST(RotatingFile, RotatesBeforeTheLimitAndCompressesUnderExportNames) {
  TempDir dir;
  TestClock clock;
  RotationOptions opts;
  opts.maxSize = 64;
  opts.now = clock.fn();
  auto sink = NewLogFile(dir.path, UserLogFileName("prod", "a.b@example.com"), opts);
  std::string line(40, 'x');  // two lines (82 bytes with line ends) do not fit in 64

  ASSERT_TRUE(WriteLine(sink, "first " + line));
  clock.ms += 1500;
  ASSERT_TRUE(WriteLine(sink, "second " + line));
  sink->WaitForCleanup();

  auto names = Names(dir.path);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  // The provider's export selects a user's prod files, live or rotated, by this pattern.
  std::regex exportPattern(R"(^filesync_prod[^.]*a\.b@example\.com(-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3})?\.(json|log)(\.gz)?$)");
  for (const auto& n : names) EXPECT_TRUE(std::regex_match(n, exportPattern)) << n;
  EXPECT_EQ(names[0], "filesync_prod_a.b@example.com-2023-11-14T22-13-21.500.json.gz");
  EXPECT_EQ(Gunzip(dir.path / names[0]), "first " + line + "\n");
  EXPECT_EQ(Slurp(dir.path / "filesync_prod_a.b@example.com.json"), "second " + line + "\n");
}

TEST(RotatingFile, KeepsFiveBackupsAndDropsOldOnes) {
  TempDir dir;
  TestClock clock;
  RotationOptions opts;
  opts.maxSize = 10;
  opts.now = clock.fn();
  auto sink = NewLogFile(dir.path, "filesync_dev.json", opts);
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(WriteLine(sink, "record-" + std::to_string(i)));
    clock.ms += 1000;
  }
  sink->WaitForCleanup();
  auto names = Names(dir.path);
  ASSERT_EQ(names.size(), 6u) << ::testing::PrintToString(names);  // live file + 5 backups
  EXPECT_EQ(Slurp(dir.path / "filesync_dev.json"), "record-7\n");
  // The oldest kept backup holds record 2: records 0 and 1 went with the sixth and seventh rotation.
  EXPECT_EQ(Gunzip(dir.path / names[0]), "record-2\n");

  // Four weeks on, the next rotation removes every backup older than 28 days.
  clock.ms += std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::hours(28 * 24) + 1h).count();
  ASSERT_TRUE(WriteLine(sink, "record-8"));
  sink->WaitForCleanup();
  names = Names(dir.path);
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(Gunzip(dir.path / names[0]), "record-7\n");
}

TEST(RotatingFile, AppendsToAnExistingFileAndCountsItsSize) {
  TempDir dir;
  TestClock clock;
  fs::path file = dir.path / "nested" / "filesync_prod.json";
  fs::create_directories(file.parent_path());
  { std::ofstream(file) << std::string(50, 'o') << "\n"; }
  RotationOptions opts;
  opts.maxSize = 60;
  opts.compress = false;
  opts.now = clock.fn();
  auto sink = std::make_shared<RotatingFileSink>(file, opts);
  ASSERT_TRUE(WriteLine(sink, "new record"));  // 51 + 11 > 60: rotate first
  sink->WaitForCleanup();
  EXPECT_EQ(Slurp(file), "new record\n");
  EXPECT_EQ(Names(file.parent_path()).size(), 2u);
  EXPECT_TRUE(fs::exists(sink->BackupName(clock.fn()())));
}

TEST(RotatingFile, ConcurrentRecordsStayWholeAcrossRotations) {
  TempDir dir;
  Logger logger;
  RotationOptions opts;
  opts.maxSize = 4096;
  opts.maxBackups = 1000;
  auto hook = InitDaemonLog(logger, "prod", dir.path, false, false, opts);
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) Entry(logger).WithField("t", t).WithField("i", i).Info("concurrent record");
    });
  }
  for (auto& th : threads) th.join();
  auto sink = std::static_pointer_cast<RotatingFileSink>(hook->Writer());
  sink->WaitForCleanup();

  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir.path)) {
    ++files;
    std::string text = e.path().extension() == ".gz" ? Gunzip(e.path()) : Slurp(e.path());
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line);  // a torn line would not parse
      seen.emplace(j["t"].get<int>(), j["i"].get<int>());
    }
  }
  EXPECT_GT(files, 2);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace zx::logging
