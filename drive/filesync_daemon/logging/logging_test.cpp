#include "drive/filesync_daemon/logging/logging.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>

#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/panic_guard.hpp"
#include "drive/filesync_daemon/logging/test_support.hpp"

namespace zx::logging {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

std::vector<nlohmann::json> ReadRecords(const fs::path& file) {
  std::vector<nlohmann::json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<std::string> Messages(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& r : ReadRecords(file)) out.push_back(r["msg"]);
  return out;
}

struct Capture {
  std::ostringstream out;
  Sink sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  Capture() { sink->set_pattern("%v"); }
  std::vector<nlohmann::json> Records() {
    std::vector<nlohmann::json> r;
    std::istringstream in(out.str());
    for (std::string line; std::getline(in, line);) r.push_back(nlohmann::json::parse(line));
    return r;
  }
};

TEST(LoggingRouting, RecordsLandInTheFileOfTheirUser) {
  TempDir dir;
  Logger logger;
  auto daemon = InitDaemonLog(logger, "prod", dir.path, false, false);
  auto alice = NewUserLogHook("prod", dir.path, "alice@example.com");
  auto bob = NewUserLogHook("prod", dir.path, "bob@example.com");
  logger.AddHook(alice);
  logger.AddHook(bob);

  Entry(logger).Info("no user");
  Entry(logger).WithField("userID", "").Info("empty user");
  Entry(logger).WithField("userID", "ALICE@Example.com").Info("alice in other case");
  Entry(logger).WithField("userID", "bob@example.com").Info("bob");
  Entry(logger).WithField("userID", "carol@example.com").Info("carol");

  EXPECT_EQ(Messages(dir.path / "filesync_prod.json"), (std::vector<std::string>{"no user", "empty user"}));
  EXPECT_EQ(Messages(dir.path / "filesync_prod_alice@example.com.json"),
            (std::vector<std::string>{"no user", "alice in other case"}));
  EXPECT_EQ(Messages(dir.path / "filesync_prod_bob@example.com.json"), (std::vector<std::string>{"no user", "bob"}));
  EXPECT_FALSE(fs::exists(dir.path / "filesync_device_wipe_prod_alice@example.com.json"));
}

TEST(LoggingRouting, FallOutRecordsSurviveADisabledMainWriter) {
  TempDir dir;
  Logger logger;
  auto daemon = InitDaemonLog(logger, "staging", dir.path, false, false);
  auto alice = NewUserLogHook("staging", dir.path, "alice@example.com");
  logger.AddHook(alice);
  auto entry = Entry(logger).WithField("userID", "alice@example.com");

  entry.Info("before wipe");
  alice->DisableMainWriter();
  entry.Info("dropped after wipe");
  entry.WithField("catchFallout", true).Info("wipe progress");
  entry.WithField("catchFallout", false).Info("not fall-out");

  EXPECT_EQ(Messages(dir.path / "filesync_staging_alice@example.com.json"),
            (std::vector<std::string>{"before wipe"}));
  EXPECT_EQ(Messages(dir.path / "filesync_device_wipe_staging_alice@example.com.json"),
            (std::vector<std::string>{"wipe progress"}));
  // The daemon's hook has no fall-out writer and takes no user's records.
  EXPECT_TRUE(Messages(dir.path / "filesync_staging.json").empty());
}

TEST(LoggingFormat, RecordIsOneSortedJSONObjectWithCallerAndFields) {
  Logger logger;
  Capture cap;
  logger.AddHook(std::make_shared<Hook>(cap.sink, nullptr, AllLevels(), ""));
  int line = __LINE__ + 1;
  Entry(logger).WithField("userID", "").WithField("count", 3).WithField("ok", true).WithError(zx::Error("boom: inner")).Warn("hello");

  std::string text = cap.out.str();
  ASSERT_FALSE(text.empty());
  auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 1u);
  const auto& r = recs[0];
  EXPECT_EQ(r["msg"], "hello");
  EXPECT_EQ(r["level"], "warning");
  EXPECT_EQ(r["error"], "boom: inner");
  EXPECT_EQ(r["count"], 3);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["file"], "logging_test.cpp:" + std::to_string(line));
  EXPECT_EQ(r["func"], "logging.LoggingFormat_RecordIsOneSortedJSONObjectWithCallerAndFields_Test.TestBody");
  EXPECT_TRUE(std::regex_match(r["time"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
  // Keys in alphabetical order on the line itself.
  EXPECT_LT(text.find("\"count\""), text.find("\"error\""));
  EXPECT_LT(text.find("\"file\""), text.find("\"func\""));
  EXPECT_LT(text.find("\"msg\""), text.find("\"time\""));
}

TEST(LoggingFormat, SecretsAndProxyCredentialsNeverReachTheFile) {
  Logger logger;
  Capture cap;
  logger.AddHook(std::make_shared<Hook>(cap.sink, nullptr, AllLevels(), ""));
  Entry(logger)
      .WithField("password", "hunter2")
      .WithField("privateKey", "c2VjcmV0")
      .WithField("httpsProxyURL", "http://joe:pa55@proxy.local:3128/x")
      .WithField("msg", "a field named like a key")
      .Infof("dial via {} failed", "https://u:p@10.0.0.1:8080");

  std::string text = cap.out.str();
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
  EXPECT_EQ(text.find("pa55"), std::string::npos);
  auto r = cap.Records().at(0);
  EXPECT_EQ(r["httpsProxyURL"], "http://proxy.local:3128/x");
  EXPECT_EQ(r["msg"], "dial via https://10.0.0.1:8080 failed");
  EXPECT_EQ(r["fields.msg"], "a field named like a key");
  EXPECT_EQ(RedactURLUserInfo("mail me at a@b.c"), "mail me at a@b.c");
}

TEST(LoggingLevels, DaemonThresholdFollowsModeAndTraceFlag) {
  struct Case {
    const char* mode;
    bool trace;
    bool debugWritten;
    bool traceWritten;
  };
  for (const Case& c : {Case{"prod", false, false, false}, Case{"staging", false, true, false},
                        Case{"dev", false, true, false}, Case{"prod", true, true, true}}) {
    SCOPED_TRACE(std::string(c.mode) + (c.trace ? " trace" : ""));
    TempDir dir;
    Logger logger;
    InitDaemonLog(logger, c.mode, dir.path, false, c.trace);
    Entry(logger).Debug("d");
    Entry(logger).Trace("t");
    Entry(logger).Info("i");
    std::vector<std::string> want;
    if (c.debugWritten) want.push_back("d");
    if (c.traceWritten) want.push_back("t");
    want.push_back("i");
    EXPECT_EQ(Messages(dir.path / DaemonLogFileName(c.mode)), want);
  }
}

TEST(LoggingPanic, GuardLogsPanicWithStackAndGoesOn) {
  Logger logger;
  Capture cap;
  logger.AddHook(std::make_shared<Hook>(cap.sink, nullptr, AllLevels(), "u@x.y"));
  bool after = false;
  SingleStackTrace(Entry(logger).WithField("userID", "u@x.y"), [] { throw std::runtime_error("index out of range"); });
  SingleStackTrace(Entry(logger), [&] { after = true; });
  EXPECT_TRUE(after);
  auto recs = cap.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["msg"], "Panic");
  EXPECT_EQ(recs[0]["level"], "error");
  EXPECT_EQ(recs[0]["panicMsg"], "index out of range");
  EXPECT_EQ(recs[0]["userID"], "u@x.y");
  EXPECT_FALSE(recs[0]["stackTrace"].get<std::string>().empty());
}

TEST(LoggingPanic, PanicLevelThrowsAfterWriting) {
  Logger logger;
  Capture cap;
  logger.AddHook(std::make_shared<Hook>(cap.sink, nullptr, AllLevels(), ""));
  EXPECT_THROW(Entry(logger).Panic("bad state"), PanicError);
  EXPECT_EQ(cap.Records().at(0)["level"], "panic");
}

TEST(LoggingDeathTest, FatalWritesThenEndsTheProcess) {
  TempDir dir;
  EXPECT_EXIT(
      {
        Logger logger;
        InitDaemonLog(logger, "prod", dir.path, false, false);
        Entry(logger).Fatal("cannot go on");
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(Messages(dir.path / "filesync_prod.json"), (std::vector<std::string>{"cannot go on"}));
}

TEST(LoggingFormat, FunctionNameKeepsPackageAndFunction) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The names the compiler reports for free functions, members, templates and lambdas.
  for (const Case& c : {
           Case{"void zx::csclient::Dial(int)", "csclient.Dial"},
           Case{"zx::Result<std::vector<int> > zx::util::Config::Proxies() const", "util.Config.Proxies"},
           Case{"zx::logging::{anonymous}::Helper(const std::string&)", "logging.Helper"},
           Case{"zx::cmonitor::Run()::<lambda()>", "cmonitor.Run"},
       }) {
    EXPECT_EQ(FunctionNameFromSignature(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace zx::logging
