#pragma once

// The frame around every PUT route of the loopback interface: a handler function takes the
// request and the environment and gives a response or an error; the frame writes the one or
// turns the other into a status, a body, a log record and a crash report.

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "drive/cli/daemon/env.hpp"

namespace zx::daemon {

// A request with its form fields: those of the body first, then those of the query. The body is
// parsed on the first field read; a body that cannot be parsed leaves the query's fields only.
class Request {
 public:
  explicit Request(const net::HttpRequest& http) : http_(http) {}

  const net::HttpRequest& http() const { return http_; }
  // Every value of the field in order; null when there is none.
  std::vector<std::string>* Values(std::string_view key);
  // The first value of the field; empty when there is none.
  std::string_view Value(std::string_view key);
  // The parsed body: multipart bodies with their files.
  const Result<net::Form>& BodyForm();

 private:
  void parse();

  const net::HttpRequest& http_;
  bool parsed_ = false;
  std::optional<Result<net::Form>> body_;
  std::map<std::string, std::vector<std::string>, std::less<>> form_;
};

// JSON answer, encoded when made: "<", ">" and "&" inside strings are escaped unless told not
// to; a value that cannot be encoded makes the answer an error instead ("JSON encoding error").
class jsonResponse {
 public:
  explicit jsonResponse(const nlohmann::ordered_json& data, bool doNotEscapeHTML = false);
  Result<net::HttpResponse> write() const;

 private:
  Result<std::string> encoded_;
};

// Plain text, sent as it is.
struct textResponse {
  std::string message;
  Result<net::HttpResponse> write() const;
};

// Bytes copied from a stream until its end.
struct octetStreamResponse {
  net::BodyReader stream;
  Result<net::HttpResponse> write() const;
};

using response = std::variant<jsonResponse, textResponse, octetStreamResponse>;

// A name that the collection server's entry already holds; its text is ErrorMessage.
struct NameConflictInfo {
  std::string ErrorMessage;       // "error_message"
  std::string ServerEntryUUID;    // "server_entry_uuid", 16 bytes
  std::string ServerVersion;      // "server_version", 32 bytes
  std::string ServerLastModTime;  // "server_last_mod_time"

  const std::string& Error() const { return ErrorMessage; }
};

// What a handler fails with: an error, or a name conflict with its server entry.
class HandlerError {
 public:
  HandlerError(zx::Error err) : err_(std::move(err)) {}  // NOLINT: any error is a handler error
  HandlerError(NameConflictInfo conflict);               // NOLINT
  const zx::Error& error() const { return err_; }
  const NameConflictInfo* conflict() const { return conflict_ ? &*conflict_ : nullptr; }

 private:
  zx::Error err_;
  std::optional<NameConflictInfo> conflict_;
};

using HandlerResult = std::expected<response, HandlerError>;
using HandlerFunc = std::function<HandlerResult(Request&, Env&)>;

// A bad request (400); its text is the inner error's. Only the outermost error counts: a
// RequestError that another error wraps is just an error.
inline constexpr ErrorKind kRequestError{"request error"};
zx::Error RequestError(const zx::Error& err);
// An error that carries its own status; its text is the inner error's.
inline constexpr ErrorKind kStatusError{"status error"};
zx::Error StatusError(int code, const zx::Error& err);

// The status that an error is answered with (a name conflict aside).
int statusOf(const zx::Error& err);

// Turns a handler's error into the answer, with its log record and crash report.
net::HttpResponse handleError(const HandlerError& err, Request& request);

// The HTTP handler of a route: calls fn and writes its response or its error.
class GenericHandler {
 public:
  GenericHandler(HandlerFunc fn, Env& env) : fn_(std::move(fn)), env_(env) {}
  net::HttpResponse ServeHTTP(const net::HttpRequest& request) const;

 private:
  HandlerFunc fn_;
  Env& env_;
};

}  // namespace zx::daemon
