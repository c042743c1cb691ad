/*
 * Turns log records, local API events and panics into reports and sends each through one
 * transport, an HTTP POST or a line appended to a file. InitReporting makes the client, stores it
 * for the process and hooks it into the logger; CaptureEvent, SetScopeTag and LogPanic then find
 * it through g_client. Before that, CaptureEvent returns false and tags are dropped. Sending
 * happens on the calling thread, so a slow transport delays whoever logs. Values from log fields
 * enter a report by field name, and a delivery failure does not reach the logging call.
 */
#include "drive/filesync_daemon/sentryagent/sentryagent.hpp"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "platform/folders/folders.hpp"

namespace zx::sentryagent {
namespace {

// Record fields that may leave the machine in a report. Anything else (paths, names, bodies,
// keys, tokens) stays in the local log only.
constexpr std::array<std::string_view, 27> kAllowedFields = {
    "trace",    "requestID", "fileID",     "dirID",     "parentID",  "nodeID",    "entryID",
    "linkID",   "aclNodeID", "versionID",  "version",   "jobID",     "jobType",   "method",
    "status",   "statusCode", "attempt",   "retries",   "count",     "mode",      "stackTrace",
    "panicMsg", "error",     "err",        "errMsg",    "component", "operation"};

// Written in lower case because NewSentryZXEvent lowers a header's name before looking it up.
constexpr std::array<std::string_view, 5> kAllowedHeaders = {"content-type", "user-agent", "x-user-id",
                                                             "x-request-id", "x-trace-id"};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned parameter is required: std::tolower is undefined for negative values other than
  // EOF, which plain chars above 0x7f could give.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// An exact match, case included: "requestID" is allowed and "requestid" is not.
bool Allowed(std::string_view name) {
  return std::find(kAllowedFields.begin(), kAllowedFields.end(), name) != kAllowedFields.end();
}

std::string ReportLevel(logging::Level level) {
  switch (level) {
    case logging::Level::Panic:
    case logging::Level::Fatal:
      return "fatal";
    case logging::Level::Error:
      return "error";
    case logging::Level::Warning:
      return "warning";
    case logging::Level::Info:
      return "info";
    case logging::Level::Debug:
    case logging::Level::Trace:
      return "debug";
  }
  // Reached only by a value outside the enumeration; "error" keeps such a record reportable, since
  // Capture drops lower levels.
  return "error";
}

// Whole seconds only. The text takes 20 characters and a terminator, which fits the buffer.
std::string UTCTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf.data();
}

// Makes one request per report, with no retry here: a report that fails is not kept for later.
class HTTPTransport final : public Transport {
 public:
  // A zero timeout waits as long as the service takes.
  HTTPTransport(std::string url, std::chrono::milliseconds timeout)
      : url_(std::move(url)), http_(httpclient::DialAndOverallLimits({}, timeout)) {}

  zx::Status Send(const Report& report) override {
    const std::string body = report.ToJSON();
    auto answer = http_.Do({.method = "POST",
                            .url = url_,
                            .headers = {{"Content-Type", "application/json"}},
                            .body = body,
                            .proxyFromEnvironment = true});
    if (!answer) return zx::fail(answer.error().wrap("crash report"));
    // Any 2xx status counts as delivered, so 204 passes, while 302 and 500 are failures.
    if (answer->status < 200 || answer->status >= 300)
      return zx::fail(fmt::format("crash report: status {}", answer->status));
    return {};
  }

 private:
  std::string url_;
  httpclient::HTTPClient http_;
};

// Opens the file for each report instead of holding it open, so a file that was moved or removed
// is created anew by the next report.
class FileTransport final : public Transport {
 public:
  explicit FileTransport(std::string path) : path_(std::move(path)) {}

  zx::Status Send(const Report& report) override {
    std::string line = report.ToJSON() + "\n";
    std::error_code ec;
    auto parent = std::filesystem::path(path_).parent_path();
    // A bare file name has no parent to create. The error code is not examined, because a folder
    // that could not be made shows up as a failure of the open below.
    if (!parent.empty()) std::filesystem::create_directories(parent, ec);
    // O_APPEND puts each write at the current end of the file, even with several writers. Mode
    // 0600 limits a newly created file to its owner; an existing file keeps its mode.
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return zx::fail(fmt::format("crash report: open {}: {}", path_, std::strerror(errno)));
    // One write per report keeps concurrent reports from interleaving.
    ssize_t n = ::write(fd, line.data(), line.size());
    // Saved before close, which may itself change errno.
    int err = errno;
    ::close(fd);
    // A partial write counts as failure too, not just a result of -1.
    if (n != static_cast<ssize_t>(line.size())) {
      return zx::fail(fmt::format("crash report: write {}: {}", path_, std::strerror(err)));
    }
    return {};
  }

 private:
  std::string path_;
};

// Guards only the pointer g_client; the client protects its tags with its own mutex.
std::mutex g_mu;
std::shared_ptr<Client> g_client;

// Hands out a shared copy, so a client in use stays alive if InitReporting replaces it meanwhile,
// and g_mu is not held during a send.
std::shared_ptr<Client> CurrentClient() {
  std::lock_guard lock(g_mu);
  return g_client;
}

}  // namespace

std::string Report::ToJSON() const {
  nlohmann::json j;
  j["level"] = level;
  j["message"] = message;
  j["exception"] = exception;
  // The "user" and "request" keys are left out when there is nothing to tell, while the other keys
  // are present even if empty.
  if (!userEmail.empty()) j["user"] = {{"email", userEmail}};
  j["tags"] = tags;
  j["extra"] = extra;
  j["stacktrace"] = stackTrace;
  j["timestamp"] = UTCTime(time);
  if (request) {
    j["request"] = {{"method", request->method}, {"url", request->url}, {"headers", request->headers}};
  }
  // Indent -1 gives a single line, and line breaks inside strings are escaped, which the file
  // format of one report per line relies on. With the replace handler, invalid UTF-8 becomes a
  // replacement character; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::unique_ptr<Transport> NewHTTPTransport(std::string url, std::chrono::milliseconds timeout) {
  return std::make_unique<HTTPTransport>(std::move(url), timeout);
}

std::unique_ptr<Transport> NewFileTransport(std::string path) { return std::make_unique<FileTransport>(std::move(path)); }

Settings Settings::FromEnvironment() {
  Settings s;
  if (const char* e = std::getenv("ZX_CRASH_REPORT_ENDPOINT"); e && *e) s.endpoint = e;
  const char* domains = std::getenv("ZX_CRASH_REPORT_DOMAINS");
  // A variable set to nothing counts as unset and brings in the default list.
  std::string list = (domains && *domains) ? domains : "zembrix.com,zembrix.io";
  std::stringstream in(list);
  for (std::string d; std::getline(in, d, ',');) {
    // For a piece of blanks only, find_first_not_of gives npos and everything is erased. On the
    // next line npos + 1 wraps to 0, which is valid on the empty string, and the piece is then
    // skipped.
    d.erase(0, d.find_first_not_of(" \t"));
    d.erase(d.find_last_not_of(" \t") + 1);
    if (!d.empty()) s.reportingDomains.push_back(Lower(d));
  }
  return s;
}

bool ReportingEnabled(const std::vector<std::string>& userEmails, const Settings& settings) {
  for (const auto& email : userEmails) {
    auto at = email.rfind('@');
    if (at == std::string::npos) continue;
    std::string domain = Lower(std::string_view(email).substr(at + 1));
    for (const auto& d : settings.reportingDomains) {
      if (Lower(d) == domain) return true;
    }
  }
  return false;
}

// Returns null when no transport fits, which InitReporting turns into an error.
std::unique_ptr<Transport> NewTransport(const Settings& settings) {
  std::string endpoint = settings.endpoint;
  if (endpoint.empty()) {
    auto appData = platform::folders::LocalAppData();
    if (!appData) return nullptr;
    endpoint = (std::filesystem::path(*appData) / "Zembrix" / "crash_reports.json").string();
  }
  if (endpoint.starts_with("http://") || endpoint.starts_with("https://")) {
    return NewHTTPTransport(endpoint, settings.timeout);
  }
  if (endpoint.starts_with("file://")) return NewFileTransport(endpoint.substr(7));
  if (endpoint.find("://") != std::string::npos) return nullptr;
  return NewFileTransport(endpoint);
}

Client::Client(std::unique_ptr<Transport> transport, bool debug) : transport_(std::move(transport)), debug_(debug) {}

void Client::SetTag(std::string key, std::string value) {
  std::lock_guard lock(mu_);
  tags_.insert_or_assign(std::move(key), std::move(value));
}

bool Client::Capture(Report report) {
  // Repeated here although the hook already picks its levels, because CaptureEvent passes reports
  // of any level.
  if (report.level != "fatal" && report.level != "error") return false;
  // The stack is that of the thread calling Capture, and it replaces any trace already in the
  // report.
  std::ostringstream trace;
  trace << boost::stacktrace::stacktrace();
  report.stackTrace = trace.str();
  // A default-constructed time means not set.
  if (report.time == std::chrono::system_clock::time_point()) report.time = std::chrono::system_clock::now();
  Transport* transport = nullptr;
  {
    std::lock_guard lock(mu_);
    // try_emplace leaves existing keys alone, so a report's own tag wins over a client tag of the
    // same name.
    for (const auto& [k, v] : tags_) report.tags.try_emplace(k, v);
    // The raw pointer stays valid after the lock is released because transport_ is set only in the
    // constructor. Sending outside the lock lets SetTag go on during a slow delivery.
    transport = transport_.get();
  }
  if (!transport) return false;
  if (debug_) std::fprintf(stderr, "[crash report] %s\n", report.ToJSON().c_str());
  auto st = transport->Send(report);
  if (!st && debug_) std::fprintf(stderr, "[crash report] dropped: %s\n", st.error().message().c_str());
  return st.has_value();
}

Report ReportFromRecord(const logging::Record& record) {
  Report r;
  r.level = ReportLevel(record.level);
  r.message = logging::RedactURLUserInfo(record.message);
  r.exception = r.message;
  r.time = record.time;
  // Only a field named "error" that holds a zx::Error replaces the message as the exception text.
  if (auto it = record.fields.find("error"); it != record.fields.end()) {
    if (const auto* err = std::get_if<zx::Error>(&it->second)) r.exception = logging::RedactURLUserInfo(err->message());
  }
  // Strings and errors are the only values carried over; a number is left out even under an
  // allowed name, such as count = 3.
  for (const auto& [name, value] : record.fields) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      if (name == "uid" || name == "userID") {
        r.userEmail = *text;
      } else if (name == "collID") {
        r.tags["collection.id_b64"] = *text;
      } else if (Allowed(name)) {
        r.extra[name] = logging::RedactURLUserInfo(*text);
      }
    } else if (const auto* err = std::get_if<zx::Error>(&value)) {
      if (Allowed(name)) r.extra[name] = logging::RedactURLUserInfo(err->message());
    }
  }
  return r;
}

zx::Status CrashReportHook::Fire(logging::Record& record) {
  // The result is dropped on purpose of the return below: an undelivered report does not make the
  // hook fail.
  client_->Capture(ReportFromRecord(record));
  return {};
}

zx::Result<std::shared_ptr<Client>> InitReporting(std::string_view buildCommit, std::string_view mode, bool enabledFlag,
                                          const Settings& settings, logging::Logger& logger) {
  std::unique_ptr<Transport> transport;
  if (enabledFlag) {
    // Made before any shared state changes, so a failure leaves the current client and the logger
    // as they were.
    transport = NewTransport(settings);
    if (!transport) {
      return zx::fail(fmt::format("sentry.Init: no usable crash report endpoint \"{}\"",
                                  logging::RedactURLUserInfo(settings.endpoint)));
    }
  }
  // With reporting disabled a client still exists but has no transport, so tagging works and
  // Capture returns false. Reports are echoed to stderr only when reporting is enabled and the
  // mode is not "prod".
  auto client = std::make_shared<Client>(std::move(transport), enabledFlag && mode != "prod");
  client->SetTag("build_commit", std::string(buildCommit));
  {
    std::lock_guard lock(g_mu);
    g_client = client;
  }
  // Each call adds another hook, and earlier hooks keep their own clients, so one logger should be
  // set up once.
  logger.AddHook(std::make_shared<CrashReportHook>(client));
  return client;
}

void Init(std::string_view buildCommit, std::string_view mode, bool enabledFlag) {
  auto client = InitReporting(buildCommit, mode, enabledFlag, Settings::FromEnvironment(), logging::StandardLogger());
  if (!client) logging::Entry().WithError(client.error()).Fatal("sentry.Init failed");
}

Report NewSentryZXEvent(std::string_view level, std::string_view message, std::string_view userID,
                        const RequestInfo& request) {
  Report r;
  r.level = std::string(level);
  r.message = logging::RedactURLUserInfo(message);
  r.exception = r.message;
  r.userEmail = std::string(userID);
  r.time = std::chrono::system_clock::now();
  RequestInfo req;
  req.method = request.method;
  // With no "?" find gives npos and the URL is kept whole; "/files/rename?name=a" becomes
  // "/files/rename".
  req.url = request.url.substr(0, request.url.find('?'));
  for (const auto& [name, value] : request.headers) {
    std::string lower = Lower(name);
    if (std::find(kAllowedHeaders.begin(), kAllowedHeaders.end(), lower) != kAllowedHeaders.end()) {
      // Stored under the lowered name, so two spellings of one header share an entry and the later
      // one in map order remains.
      req.headers[lower] = value;
    }
  }
  r.request = std::move(req);
  return r;
}

bool CaptureEvent(Report report) {
  auto client = CurrentClient();
  return client && client->Capture(std::move(report));
}

void SetScopeTag(std::string key, std::string value) {
  // Tags live in the client, so a later InitReporting starts without the ones set here.
  if (auto client = CurrentClient()) client->SetTag(std::move(key), std::move(value));
}

void LogPanic(const zx::Error& err) {
  Report r;
  r.level = "fatal";
  r.message = logging::RedactURLUserInfo(err.message());
  r.exception = r.message;
  r.time = std::chrono::system_clock::now();
  // The result is ignored: the panic is raised whether or not the report was delivered.
  CaptureEvent(std::move(r));
  throw logging::PanicError(err.message());
}

}  // namespace zx::sentryagent
