#pragma once

// Crash reports: error and fatal records become reports that a transport delivers while the
// logging call waits (at most the transport's time limit). The error-reporting service is a
// setting: by default reports go to a local file, or to a local HTTP endpoint when one is set;
// no remote address is built in. Reports carry only allow-listed fields.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::sentryagent {

inline constexpr std::chrono::milliseconds kSendTimeout{3000};

struct RequestInfo {
  std::string method;
  std::string url;  // path only: queries may carry names
  std::map<std::string, std::string> headers;  // allow-listed headers only
};

struct Report {
  std::string level;  // "fatal", "error", "warning", "info" or "debug"
  std::string message;
  std::string exception;
  std::string userEmail;
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> extra;
  std::string stackTrace;
  std::chrono::system_clock::time_point time;
  std::optional<RequestInfo> request;

  std::string ToJSON() const;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual zx::Status Send(const Report& report) = 0;
};

// POSTs the report's JSON to `url`; a report that takes longer than `timeout` is given up.
std::unique_ptr<Transport> NewHTTPTransport(std::string url, std::chrono::milliseconds timeout = kSendTimeout);
// Appends the report's JSON as one line to the file.
std::unique_ptr<Transport> NewFileTransport(std::string path);

struct Settings {
  // "http://host:port/path" or "https://..." for an HTTP endpoint; "file:///path" or a plain
  // path for a file. Environment: ZX_CRASH_REPORT_ENDPOINT; default: "crash_reports.json" in
  // the product's folder under local application data.
  std::string endpoint;
  // Mail domains whose users turn reporting on. Environment: ZX_CRASH_REPORT_DOMAINS
  // (comma-separated).
  std::vector<std::string> reportingDomains;
  std::chrono::milliseconds timeout = kSendTimeout;

  static Settings FromEnvironment();
};

// Whether any of the machine's users has a mail domain (after the last "@", lower-cased)
// among the reporting domains.
bool ReportingEnabled(const std::vector<std::string>& userEmails, const Settings& settings);

std::unique_ptr<Transport> NewTransport(const Settings& settings);

// The reporting client: lets through only error and fatal reports, tags and stamps them with
// the stack, and sends them synchronously. Without a transport nothing is sent.
class Client {
 public:
  Client(std::unique_ptr<Transport> transport, bool debug);
  void SetTag(std::string key, std::string value);
  // Returns whether the report was delivered.
  bool Capture(Report report);

 private:
  std::mutex mu_;
  std::unique_ptr<Transport> transport_;
  bool debug_;
  std::map<std::string, std::string> tags_;
};

// Turns error and fatal records into reports on a client.
class CrashReportHook final : public logging::HookI {
 public:
  explicit CrashReportHook(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  std::vector<logging::Level> Levels() const override { return {logging::Level::Error, logging::Level::Fatal}; }
  zx::Status Fire(logging::Record& record) override;

 private:
  std::shared_ptr<Client> client_;
};

// The report a record gives: message, level, user, allow-listed fields.
Report ReportFromRecord(const logging::Record& record);

// Crash-report set-up; fails only when the client cannot be made.
zx::Result<std::shared_ptr<Client>> InitReporting(std::string_view buildCommit, std::string_view mode, bool enabledFlag,
                                          const Settings& settings, logging::Logger& logger);
// As InitReporting on the process logger with the environment's settings; a failure ends the process.
void Init(std::string_view buildCommit, std::string_view mode, bool enabledFlag);

// A report for the local API's error and panic paths; the caller sends it with CaptureEvent.
Report NewSentryZXEvent(std::string_view level, std::string_view message, std::string_view userID,
                        const RequestInfo& request);
bool CaptureEvent(Report report);
// Tags every later report of the process (the scope is shared: the last value set holds).
void SetScopeTag(std::string key, std::string value);

// Reports `err` synchronously, then raises it as a panic (logging::PanicError).
[[noreturn]] void LogPanic(const zx::Error& err);

}  // namespace zx::sentryagent
