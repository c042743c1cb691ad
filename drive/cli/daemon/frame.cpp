#include "drive/cli/daemon/frame.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/limiter.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/report.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/json_encode.hpp"
#include "drive/filesync_daemon/webfetch/errors.hpp"

namespace zx::daemon {
namespace {

inline constexpr ErrorKind kNameConflict{"name conflict"};

std::string requestUserID(Request& r) {
  auto uid = extractNonEmptyLowerCaseUID(r);
  return uid ? *uid : std::string();
}

}  // namespace

// Only the error itself is looked at for its type; the user store's error also counts when
// wrapped, since every lookup wraps it with the user's id.
int statusOf(const zx::Error& err) {
  if (err.kind() == &kRequestError) return 400;
  if (err.kind() == &kStatusError) return err.status().value_or(500);
  if (err.kind() == &cached::ErrNotInitialized || err.is(cached::ErrUserNotInitialized)) return 503;
  // The daemon itself was too busy to reach the crypto service in time: load shed, not a fault,
  // and the client may try again.
  if (err.is(kErrTimeoutSemaphoreTimeout)) return 503;
  if (err.kind() == &webfetch::ErrDirNotFullySynced) return 512;
  return 500;
}

namespace {

void logMapped(const zx::Error& err, std::string_view uid) {
  logging::UserField(uid).WithError(err).Error("[HTTP] Handling error");
}

// Users still being brought up are retried by their clients: no report for them.
void reportMapped(int status, std::string_view uid, const net::HttpRequest& http) {
  if (status == 503) return;
  reportRequest("error", fmt::format("HTTP {} statusCode={}", targetPath(http), status), uid, http);
}

net::HttpResponse errorAnswer(int status, std::string body) {
  net::HttpResponse res{status, {}, std::move(body), {}};
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.headers.set("X-Content-Type-Options", "nosniff");
  return res;
}

nlohmann::ordered_json bytesOrNull(const std::string& bytes) {
  if (bytes.empty()) return nullptr;
  return base64::encode(bytes);
}

net::HttpResponse conflictAnswer(const NameConflictInfo& info, std::string_view uid, const net::HttpRequest& http) {
  logging::UserField(uid).Warnf("HTTP {} statusCode={}", targetPath(http), 409);
  nlohmann::ordered_json body = {
      {"error_message", info.ErrorMessage},
      {"server_entry_uuid", bytesOrNull(info.ServerEntryUUID)},
      {"server_version", bytesOrNull(info.ServerVersion)},
      {"server_last_mod_time", info.ServerLastModTime},
  };
  // The provider reads the record from between the two line breaks.
  return errorAnswer(409, "\n" + util::EncodeJSON(body) + "\n");
}

}  // namespace

// ---- requests ----

void Request::parse() {
  if (parsed_) return;
  parsed_ = true;
  body_ = net::ParseBodyForm(http_);
  if (*body_) {
    for (const auto& [k, v] : (*body_)->values) form_[k].push_back(v);
  }
  for (const auto& [k, v] : http_.query) form_[k].push_back(v);
}

std::vector<std::string>* Request::Values(std::string_view key) {
  parse();
  auto it = form_.find(key);
  return it == form_.end() ? nullptr : &it->second;
}

std::string_view Request::Value(std::string_view key) {
  auto* values = Values(key);
  return values == nullptr || values->empty() ? std::string_view() : std::string_view(values->front());
}

const Result<net::Form>& Request::BodyForm() {
  parse();
  return *body_;
}

// ---- responses ----

jsonResponse::jsonResponse(const nlohmann::ordered_json& data, bool doNotEscapeHTML) : encoded_(std::string()) {
  try {
    encoded_ = util::EncodeJSON(data, !doNotEscapeHTML) + "\n";
  } catch (const std::exception& e) {
    encoded_ = fail(fmt::format("JSON encoding error: {}", e.what()));
  }
}

Result<net::HttpResponse> jsonResponse::write() const {
  if (!encoded_) return fail(encoded_.error());
  net::HttpResponse res{200, {}, *encoded_, {}};
  res.headers.set("Content-Type", "application/json; charset=utf-8");
  return res;
}

// Always plain text: a reply that echoes a caller's text must never be taken for a page.
Result<net::HttpResponse> textResponse::write() const {
  net::HttpResponse res{200, {}, message, {}};
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  return res;
}

Result<net::HttpResponse> octetStreamResponse::write() const {
  net::HttpResponse res{200, {}, {}, stream};
  res.headers.set("Content-Type", "application/octet-stream");
  return res;
}

// ---- errors ----

HandlerError::HandlerError(NameConflictInfo conflict)
    : err_(kNameConflict, conflict.ErrorMessage), conflict_(std::move(conflict)) {}

zx::Error RequestError(const zx::Error& err) { return err.wrap_as(err.message()).with_kind(kRequestError); }

zx::Error StatusError(int code, const zx::Error& err) {
  return err.wrap_as(err.message()).with_kind(kStatusError).with_status(code);
}

net::HttpResponse handleError(const HandlerError& err, Request& request) {
  std::string uid = requestUserID(request);
  logMapped(err.error(), uid);
  if (const auto* conflict = err.conflict()) return conflictAnswer(*conflict, uid, request.http());
  int status = statusOf(err.error());
  auto answer = errorAnswer(status, err.error().message() + "\n");
  reportMapped(status, uid, request.http());
  return answer;
}

net::HttpResponse GenericHandler::ServeHTTP(const net::HttpRequest& http) const {
  Request request(http);
  auto result = fn_(request, env_);
  if (!result) return handleError(result.error(), request);
  auto written = std::visit([](const auto& r) { return r.write(); }, *result);
  if (!written) return handleError(written.error(), request);
  if (written->stream) {
    // The status is on its way by the time the stream fails: the failure is logged and
    // reported, and the server cuts the transfer off so that nobody takes it for complete.
    written->stream = [inner = std::move(written->stream), &http](char* buf, std::size_t n) -> Result<std::size_t> {
      auto got = inner(buf, n);
      if (!got) {
        Request again(http);
        std::string uid = requestUserID(again);
        logMapped(got.error(), uid);
        reportMapped(statusOf(got.error()), uid, http);
      }
      return got;
    };
  }
  return std::move(*written);
}

}  // namespace zx::daemon
