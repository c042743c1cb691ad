/*
 * Exercises reporting end to end, from a log call or event through a real transport to a local
 * HTTP server or a temporary file, and then reads back the JSON that arrived. Each test uses its
 * own logger, but InitReporting also replaces the process-wide client, which outlives the test. A
 * test that calls CaptureEvent or LogPanic must therefore run InitReporting first. Delivery is
 * synchronous, so results are checked straight after the call, with no waiting.
 */
#include "drive/filesync_daemon/sentryagent/sentryagent.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/logging/test_support.hpp"

namespace zx::sentryagent {
namespace {

using namespace std::chrono_literals;

// A local error-reporting endpoint that keeps what it receives.
struct Collector {
  // Declared first and so destroyed last; the handler uses the two members below, which is why the
  // destructor must stop the server before they go.
  net::HttpServer server;
  // Guards reports, which the server's handler fills while the test reads.
  std::mutex mu;
  std::vector<nlohmann::json> reports;

  Collector() {
    // The handler keeps this pointer, so a Collector must stay where it was built.
    server.Handle("POST", "/api/1/store", [this](const net::HttpRequest& req) {
      std::lock_guard lock(mu);
      reports.push_back(nlohmann::json::parse(req.body));
      return net::HttpResponse::Json(200, "{}");
    });
    EXPECT_TRUE(server.Start());
  }
  ~Collector() { server.Stop(); }
  // Returns a copy, so a test can look at it without holding the lock.
  std::vector<nlohmann::json> Received() {
    std::lock_guard lock(mu);
    return reports;
  }
  Settings Endpoint() {
    Settings s;
    s.endpoint = server.base_url() + "/api/1/store";
    return s;
  }
};

TEST(CrashReports, ErrorRecordArrivesBeforeTheLogCallReturnsWithScrubbedFields) {
  Collector collector;
  logging::Logger logger;
  // Mode "prod" keeps the reports from being echoed to stderr.
  ASSERT_TRUE(InitReporting("abc123", "prod", true, collector.Endpoint(), logger));

  auto start = std::chrono::steady_clock::now();
  logging::Entry(logger)
      .WithField("userID", "alice@zembrix.com")
      .WithField("collID", "Y29sbA")
      .WithField("trace", "sync-1f2e")
      .WithField("path", "C:\\Users\\alice\\Zembrix\\salary.xlsx")
      .WithField("password", "hunter2")
      .WithField("body", "{\"name\":\"salary.xlsx\"}")
      .WithField("count", 3)
      .WithError(zx::Error("upload failed: status 500"))
      .Error("job failed");
  auto elapsed = std::chrono::steady_clock::now() - start;

  auto got = collector.Received();
  ASSERT_EQ(got.size(), 1u);  // delivered synchronously, within the send limit
  // Shows that the answer ended the wait, not the time limit.
  EXPECT_LT(elapsed, kSendTimeout);
  const auto& r = got[0];
  EXPECT_EQ(r["level"], "error");
  EXPECT_EQ(r["message"], "job failed");
  EXPECT_EQ(r["exception"], "upload failed: status 500");
  EXPECT_EQ(r["user"]["email"], "alice@zembrix.com");
  EXPECT_EQ(r["tags"]["collection.id_b64"], "Y29sbA");
  EXPECT_EQ(r["tags"]["build_commit"], "abc123");
  EXPECT_EQ(r["extra"]["trace"], "sync-1f2e");
  EXPECT_EQ(r["extra"]["error"], "upload failed: status 500");
  EXPECT_FALSE(r["stacktrace"].get<std::string>().empty());
  std::string text = r.dump();
  // Values are searched for as well as keys, so a leak under another name is found too. "count" is
  // an allowed name, but its value here is a number, and those are not carried over.
  for (const char* leak : {"salary", "hunter2", "\"path\"", "\"count\""}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << leak;
  }

  // Below error: no report; an error without an "error" field: the message is the exception.
  logging::Entry(logger).Warn("slow");
  logging::Entry(logger).Info("fine");
  logging::Entry(logger).Error("no error value");
  got = collector.Received();
  // One report from the first part and one from the last call: the warning and the info record add
  // none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["exception"], "no error value");
}

TEST(CrashReports, DisabledReportingSendsNothing) {
  Collector collector;
  logging::Logger logger;
  // Set-up succeeds even though reporting is off; the client simply has no transport.
  ASSERT_TRUE(InitReporting("abc123", "staging", false, collector.Endpoint(), logger));
  logging::Entry(logger).Error("not sent");
  EXPECT_TRUE(collector.Received().empty());
}

TEST(CrashReports, AnEndpointThatNeverAnswersIsGivenUp) {
  net::HttpServer server;
  server.HandleAsync("POST", "/api/1/store", [](net::HttpRequest, net::Responder) {});  // never answers
  ASSERT_TRUE(server.Start());
  Settings s;
  s.endpoint = server.base_url() + "/api/1/store";
  // Well under the bound of 2 s checked below, which in turn is under the default limit of 3 s, so
  // the test would also fail if this setting were ignored.
  s.timeout = 200ms;
  logging::Logger logger;
  ASSERT_TRUE(InitReporting("c", "dev", true, s, logger));
  auto start = std::chrono::steady_clock::now();
  logging::Entry(logger).Error("stuck endpoint");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  server.Stop();
}

TEST(CrashReports, FileSinkAndLocalAPIEvent) {
  logging::testing::TempDir dir;
  Settings s;
  // The path is absolute, so the URL has three slashes. The "reports" folder does not exist yet,
  // and the transport has to create it.
  s.endpoint = "file://" + (dir.path / "reports" / "crash.json").string();
  logging::Logger logger;
  ASSERT_TRUE(InitReporting("c0ffee", "prod", true, s, logger));

  RequestInfo req{"PUT", "/files/rename?name=secret.txt",
                  {{"Content-Type", "multipart/form-data"}, {"Cookie", "session=abc"}, {"X-User-Id", "bob@x.io"}}};
  EXPECT_TRUE(CaptureEvent(NewSentryZXEvent("fatal", "handler panicked", "bob@x.io", req)));
  // The report is written before the exception leaves LogPanic, which gives the second line of the
  // file.
  EXPECT_THROW(LogPanic(zx::Error("listener stopped: address in use")), logging::PanicError);

  std::ifstream in(dir.path / "reports" / "crash.json");
  std::vector<nlohmann::json> lines;
  // Parsing line by line also proves that each report takes exactly one line.
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["user"]["email"], "bob@x.io");
  EXPECT_EQ(lines[0]["request"]["url"], "/files/rename");
  // Compares the whole object, so the Cookie header must be gone and the remaining names must be
  // in lower case.
  EXPECT_EQ(lines[0]["request"]["headers"], (nlohmann::json{{"content-type", "multipart/form-data"},
                                                             {"x-user-id", "bob@x.io"}}));
  EXPECT_EQ(lines[0]["tags"]["build_commit"], "c0ffee");
  EXPECT_EQ(lines[1]["level"], "fatal");
  EXPECT_EQ(lines[1]["exception"], "listener stopped: address in use");
}

TEST(CrashReports, ReportingDomainsAreSettings) {
  Settings s;
  s.reportingDomains = {"maker.example", "maker-qa.example"};
  // Only the text after the last "@" counts, so the second address has the domain "maker.example"
  // despite its capitals.
  EXPECT_TRUE(ReportingEnabled({"a@other.org", "b@sub@Maker.Example"}, s));
  // The second entry equals a listed domain but has no "@", so it is not taken for an address.
  EXPECT_FALSE(ReportingEnabled({"a@other.org", "maker.example"}, s));
  EXPECT_FALSE(ReportingEnabled({}, s));

  ::setenv("ZX_CRASH_REPORT_DOMAINS", " one.example , TWO.example,", 1);
  // Blanks around the names are trimmed, capitals are lowered and the trailing comma adds no empty
  // entry.
  EXPECT_EQ(Settings::FromEnvironment().reportingDomains, (std::vector<std::string>{"one.example", "two.example"}));
  ::unsetenv("ZX_CRASH_REPORT_DOMAINS");

  Settings bad;
  // An unknown scheme has to fail set-up instead of becoming a file name.
  bad.endpoint = "ftp://127.0.0.1/x";
  logging::Logger logger;
  EXPECT_FALSE(InitReporting("c", "prod", true, bad, logger));
}

}  // namespace
}  // namespace zx::sentryagent
