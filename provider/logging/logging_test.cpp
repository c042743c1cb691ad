/*
 * Drives the logging set-up end to end: each test makes a log folder, configures the process-wide
 * logger, logs through Entry and reads the files back. Together they check which file a record
 * lands in, what the JSON and text forms look like, which levels get through, and how file names
 * are checked and matched for export. Fn sits under its own line directive, so its reported file
 * and line stay fixed and the text test can compare them exactly.
 */
#include "provider/logging/logging.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/log/logger.hpp"
#include "common/test_wait.hpp"
#include "provider/logging/log_files.hpp"
#include "provider/logging/test_support.hpp"

namespace zx::skyfold::logging {
namespace {

namespace fs = std::filesystem;
using testing::LogFolder;
using zx::log::Entry;

#line 12 "f.cpp"
void Fn() { Entry().WithField("a", "b").Info("[Notification] path is ignored, skipping"); }
#line 27 "logging_test.cpp"

// Each line is parsed as one JSON record, and a broken line throws and fails the test. The ordered
// type keeps the keys as they stand in the file, which the check for sorted keys depends on.
std::vector<nlohmann::ordered_json> Records(const LogFolder& f, const std::string& name) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : f.Lines(name)) out.push_back(nlohmann::ordered_json::parse(line));
  return out;
}

std::vector<std::string> Messages(const LogFolder& f, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& r : Records(f, name)) out.push_back(r["msg"]);
  return out;
}

// Two file hooks, the global one and u1's, see the same records, so each record below shows one
// routing rule by the file or files it ends up in.
TEST(ProviderLogging, RecordsReachTheFilesOfTheirUsers) {
  LogFolder f;
  ASSERT_TRUE(InitGlobalLogFile(4, "dev", WithJSON()));
  ASSERT_TRUE(AddLogFileHook("Skyfold_dev_u1.json", "u1", 4));

  // The id differs from the hook's "u1" in case only, so the record reaches that user's file.
  Entry().WithField("userID", "U1").Info("user record");
  Entry().WithField("userID", "").Info("empty user");
  Entry().Info("no user");
  // No hook has this id, so the record is in neither file.
  Entry().WithField("userID", "u2").Info("another user");
  ::testing::internal::CaptureStderr();
  Entry().WithField("userID", 5).Info("numeric user");
  // Both file hooks would reject a number, yet the message appears once: the first failure ends
  // the hook loop for that record.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to fire hook: failed to convert userID to string\n");
  // Level 4 stops at Info, so this record is dropped.
  Entry().Debug("debug above the level");
  Entry()
      .WithFields(UserField("u1"))
      .WithField("token", "t0k3n")
      .WithField("file", "clash")
      .Warn("a <b> & c");

  // "no user" is in both lists because a record without the field goes to every file.
  EXPECT_EQ(Messages(f, "Skyfold_dev.json"), (std::vector<std::string>{"empty user", "no user"}));
  EXPECT_EQ(Messages(f, "Skyfold_dev_u1.json"), (std::vector<std::string>{"user record", "no user", "a <b> & c"}));

  for (const char* name : {"Skyfold_dev.json", "Skyfold_dev_u1.json"}) {
    for (const auto& r : Records(f, name)) {
      SCOPED_TRACE(r.dump());
      EXPECT_EQ(r["pid"], ::getpid());
      EXPECT_TRUE(RE2::FullMatch(r["procInstance"].get<std::string>(), "[0-9a-f]{5}"));
      EXPECT_TRUE(RE2::FullMatch(r["time"].get<std::string>(), R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
      // The warning is the only record above Info; all others that were written are Info.
      EXPECT_EQ(r["level"], r["msg"] == "a <b> & c" ? "warning" : "info");
      EXPECT_TRUE(RE2::FullMatch(r["file"].get<std::string>(), R"(logging_test\.cpp:\d+)"));
      EXPECT_EQ(r["func"], "TestBody");
      std::vector<std::string> keys;
      // The keys are collected in file order, so the check below shows that the formatter writes
      // them sorted.
      for (const auto& [k, v] : r.items()) keys.push_back(k);
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    }
  }
  // The last line of u1's file is the warning, which carries the awkward fields: a token, a "file"
  // field and text with HTML characters.
  auto last = f.Lines("Skyfold_dev_u1.json").back();
  // The token's value must not be in the line at all; only its key stays, with a placeholder as
  // the value.
  EXPECT_EQ(last.find("t0k3n"), std::string::npos);
  EXPECT_NE(last.find(R"("token":"[redacted]")"), std::string::npos) << last;
  EXPECT_NE(last.find(R"("msg":"a \u003cb\u003e \u0026 c")"), std::string::npos) << last;
  // The caller's location already takes the key "file", so a field of that name moves to
  // "fields.file".
  EXPECT_NE(last.find(R"("fields.file":"clash")"), std::string::npos) << last;
}

TEST(ProviderLogging, TextRecordsTakeThePrefixedLayout) {
  LogFolder f;
  ASSERT_TRUE(InitGlobalLogFile(4, "dev"));
  Fn();
  Entry().WithField("token", "t0k3n").Info("no tag");
  auto lines = f.Lines("Skyfold_dev.log");
  ASSERT_EQ(lines.size(), 2u);
  // The bracketed tag "[Notification]" at the start of the message turns into the prefix
  // "Notification:", and the message's own fields come in name order with the process's. The file
  // and line are the ones the directive above Fn sets.
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]  INFO \(f\.cpp:12: Fn\) )"
                                       R"(Notification: path is ignored, skipping a=b pid=\d+ procInstance=[0-9a-f]{5})"))
      << lines[0];
  // A message without a tag gets no prefix and follows the caller's closing bracket directly.
  EXPECT_TRUE(RE2::PartialMatch(lines[1], R"(\) no tag pid=\d+ procInstance=[0-9a-f]{5} token=\[redacted\]$)"))
      << lines[1];
}

// Four threads write to two files at once; a torn or mixed line would fail the full match below,
// and a lost one would change the count.
TEST(ProviderLogging, RecordsFromManyThreadsStayWhole) {
  LogFolder f;
  ASSERT_TRUE(InitGlobalLogFile(4, "dev"));
  ASSERT_TRUE(AddLogFileHook("Skyfold_dev_u1.log", "u1", 4));
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Threads 1 and 3 log as u1, threads 0 and 2 with an empty id.
      for (int i = 0; i < kEach; ++i) Entry().WithFields(UserField(t % 2 ? "u1" : "")).WithField("i", i).Info("[T] r");
    });
  }
  for (auto& th : threads) th.join();
  // Half the records carry the user, half an empty user id: each file takes its own half.
  for (const char* name : {"Skyfold_dev.log", "Skyfold_dev_u1.log"}) {
    auto lines = f.Lines(name);
    // 4 threads of 200 records make 800, so each file holds 400.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kThreads * kEach / 2)) << name;
    for (const auto& line : lines) {
      // The time "2024-03-05 14:07:09" has 19 characters. The empty user id still prints its key,
      // hence the optional "u1" at the end.
      ASSERT_TRUE(RE2::FullMatch(line, R"(\[.{19}\]  INFO \(logging_test\.cpp:\d+: TestBody\) T: r i=\d+ pid=\d+ procInstance=\w{5} userID=(u1)?)"))
          << line;
    }
  }
}

// A record has to pass the logger's level and also be among the levels of the file's hook; each
// step up from 3 to 6 lets one more of the four records through.
TEST(ProviderLogging, LevelDecidesWhatIsWritten) {
  struct Case {
    int level;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {3, {"w"}},
      {4, {"w", "i"}},
      {5, {"w", "i", "d"}},
      {6, {"w", "i", "d", "t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    // A fresh folder for each level, so that the file read below holds this round's records alone.
    LogFolder f;
    ASSERT_TRUE(InitGlobalLogFile(c.level, "prod", WithJSON()));
    Entry().Warn("w");
    Entry().Info("i");
    Entry().Debug("d");
    Entry().Trace("t");
    EXPECT_EQ(Messages(f, "Skyfold_prod.json"), c.want);
  }
}

TEST(ProviderLogging, RotatedUserFilesAreFoundForExport) {
  LogFolder f;
  InitLogSetting(4, WithJSON());
  zx::log::RotationOptions small;
  // The limit is small enough for three records to make the file rotate.
  small.maxSize = 256;
  ASSERT_TRUE(AddLogFileHook("Skyfold_prod_u1.json", "u1", 4, small));
  for (int i = 0; i < 3; ++i) Entry().WithFields(UserField("u1")).WithField("i", i).Info("a record that fills the file");

  // The name of some compressed file in the log folder, or an empty string while there is none.
  auto gz = [&] {
    for (const auto& e : fs::directory_iterator(f.Logs())) {
      if (e.path().extension() == ".gz") return e.path().filename().string();
    }
    return std::string();
  };
  // The compressed file may appear only after the logging calls have returned, so the test polls
  // for it.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return !gz().empty(); }));
  const std::string rotated = gz();
  EXPECT_TRUE(RE2::FullMatch(rotated, R"(Skyfold_prod_u1-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.json\.gz)")) << rotated;

  auto patterns = UserLogRegexps("u1", "prod");
  ASSERT_EQ(patterns.size(), 2u);
  struct Case {
    std::string name;
    bool skyfold, filesync;
  };
  // The rotated name is the one the sink really made, which ties the export pattern to the sink's
  // naming. In the last case "device_wipe" stands between the program and the mode, where the
  // pattern allows nothing.
  const Case cases[] = {
      {rotated, true, false},
      {"Skyfold_prod_u1.json", true, false},
      {"Skyfold_prod_u1.log", true, false},
      {"Skyfold_staging_u1.json", false, false},
      {"Skyfold_prod_u1.json.zip", false, false},
      {"filesync_prod_u1.json", false, true},
      {"filesync_prod_u1-2024-03-05T14-07-09.123.json.gz", false, true},
      {"filesync_device_wipe_prod_u1.json", false, false},
  };
  for (const auto& c : cases) {
    // A partial match is enough, because the patterns carry their own "^" and "$".
    EXPECT_EQ(RE2::PartialMatch(c.name, *patterns[0]), c.skyfold) << c.name;
    EXPECT_EQ(RE2::PartialMatch(c.name, *patterns[1]), c.filesync) << c.name;
  }
  auto dotted = UserLogRegexps("a.b@x.y", "prod");
  EXPECT_TRUE(RE2::PartialMatch("Skyfold_prod_a.b@x.y.json", *dotted[0]));
  // An unquoted dot in the id would match the "X" here and pick another user's file.
  EXPECT_FALSE(RE2::PartialMatch("Skyfold_prod_aXb@x.y.json", *dotted[0]));
}

// The export takes the running mode's files, and only this user's: an id that ends in another
// user's id is that other user.
TEST(ProviderLogging, UserPatternsFollowTheRunModeAndTheWholeUserID) {
  struct Case {
    std::string mode, name;
    bool skyfold, filesync;
  };
  const Case cases[] = {
      {"dev", "Skyfold_dev_u1.json", true, false},
      {"dev", "Skyfold_dev_u1-2024-01-02T03-04-05.678.json.gz", true, false},
      {"dev", "filesync_dev_u1.json", false, true},
      {"dev", "Skyfold_prod_u1.json", false, false},
      {"staging", "Skyfold_staging_u1.log", true, false},
      {"staging", "filesync_dev_u1.json", false, false},
      {"prod", "Skyfold_prod_xu1.json", false, false},
      {"prod", "filesync_prod_bob_u1.json", false, false},
      {"prod", "Skyfold_prod_u1.json", true, false},
  };
  for (const auto& c : cases) {
    // For mode "prod" the pattern wants "u1" right after "Skyfold_prod_", so "xu1" fails at its
    // "x" and "bob_u1" fails at its "b".
    auto patterns = UserLogRegexps("u1", c.mode);
    EXPECT_EQ(RE2::PartialMatch(c.name, *patterns[0]), c.skyfold) << c.mode << " " << c.name;
    EXPECT_EQ(RE2::PartialMatch(c.name, *patterns[1]), c.filesync) << c.mode << " " << c.name;
  }
  EXPECT_EQ(StaticLogFiles("dev")[2], "skyfold_dev.log");
  EXPECT_EQ(StaticLogFiles("dev")[3], "filesync_dev.log");
  EXPECT_EQ(StaticLogFiles("prod"), (std::vector<std::string>{"skyfold.stderr.log", "skyfold.stdout.log",
                                                              "skyfold_prod.log", "filesync_prod.log", "filesync_stderr.log",
                                                              "filesync_stdout.log", "navwatch.log", "navwatch.stderr.log"}));
}

// The names cover both separators, the parent folder, an empty name, a control character, a
// reserved device name and a colon.
TEST(ProviderLogging, AFileNameThatIsNotOnePlainNameIsRefused) {
  LogFolder f;
  InitLogSetting(4, WithJSON());
  for (const char* name : {"..\\x.json", "../x.json", "..", "", "a\x01.json", "NUL.json", "x:y.json"}) {
    auto st = AddLogFileHook(name, "u1", 4);
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(st.error().message().starts_with("log file name ")) << st.error().message();
  }
  // No file hook was added, so this record has no file to go to.
  Entry().WithFields(UserField("u1")).Info("goes nowhere");
  // The whole temporary folder is checked, not just the log folder, so a file that escaped into it
  // would be seen as well.
  EXPECT_TRUE(fs::is_empty(f.dir.path()));
}

TEST(ProviderLogging, LogsFolderComesFromLocalAppData) {
  LogFolder f;
  EXPECT_EQ(GetLogsDir().value(), f.Logs().string());

  ::unsetenv("LOCALAPPDATA");
  ::setenv("LocalAppData", "/data/u", 1);  // Windows names it in any letter case
  // The upper-case variable was removed first; as names match in any case, it could otherwise have
  // been found instead.
  EXPECT_EQ(GetLogsDir().value(), "/data/u/Zembrix/drive/logs");
  ::setenv("LocalAppData", "", 1);
  // The variable is now set but empty, which counts as not defined.
  auto missing = GetLogsDir();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to get LocalAppData: LocalAppData is not defined");
  auto st = AddLogFileHook("Skyfold_dev_u1.json", "u1", 4);
  ASSERT_FALSE(st);
  // AddLogFileHook passes the folder's error on as it is, with no text of its own added.
  EXPECT_EQ(st.error().message(), missing.error().message());
  ::unsetenv("LocalAppData");

  EXPECT_EQ(LogFileExtension(true), ".json");
  EXPECT_EQ(LogFileExtension(false), ".log");
}

}  // namespace
}  // namespace zx::skyfold::logging
