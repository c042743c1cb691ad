#pragma once

// Every program's one HTTP client (libcurl): a few idle connections kept for reuse, every
// request held to its client's time limits and ended early by the caller's context.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/limiter.hpp"

namespace zx::http {

// The service did not begin its answer within the header wait after the request was written.
inline constexpr ErrorKind ErrResponseHeaderTimeout{"timeout awaiting response headers"};
// The answer's body is larger than the request allows; reading stopped there.
inline constexpr ErrorKind ErrBodyTooLarge{"answer body too large"};
// Nothing accepted the connection at the address: no service runs there.
inline constexpr ErrorKind ErrCouldNotConnect{"could not connect"};

// Time limits and connection use of one client. A zero time limit is no limit of the client's
// own.
struct ClientSettings {
  std::chrono::milliseconds dialTimeout{2000};
  // For https only; it runs on top of the dial limit, as the handshake follows the connect.
  std::chrono::milliseconds tlsHandshakeTimeout{2000};
  long maxIdleConns = 5;
  long maxIdleConnsPerHost = 5;
  std::chrono::milliseconds idleConnTimeout{1000};
  std::chrono::milliseconds responseHeaderTimeout{25000};
  std::chrono::milliseconds expectContinueTimeout{1000};
  // From dialling to the end of reading the body.
  std::chrono::milliseconds overallTimeout{30000};
  // From the moment a connection is dialled, for everything that follows on it.
  std::chrono::milliseconds connectionDeadline{0};
  // False: every request on a connection of its own, closed after the answer.
  bool reuseConnections = true;
};

// A client held only to a dial limit and an overall limit (zero: none), without a TLS or header
// wait of its own.
ClientSettings DialAndOverallLimits(std::chrono::milliseconds dial, std::chrono::milliseconds overall);

// A body that its owner writes piece by piece straight into the client's send buffer, in place
// of a text held whole: a block-sized body that is made from something else (base64 of a
// payload) is then neither kept in memory of its own nor copied on its way out.
struct BodyWriter {
  std::size_t size = 0;
  // Writes the body's bytes from offset on into out, as many as fit before its end; gives how
  // many. Called from the thread that called Do while it runs, in any order of offsets (a request
  // sent again starts over).
  std::function<std::size_t(std::size_t offset, std::span<char> out)> write;
};

// One request. The texts are read while Do runs and are not copied, so a block-sized body
// goes out from the caller's memory.
struct Request {
  std::string_view method;
  std::string_view url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string_view> body;
  // Sent in place of `body`.
  const BodyWriter* bodyWriter = nullptr;
  // Sent as a multipart/form-data body (one field per pair, in order, under a random boundary)
  // in place of `body`.
  std::vector<std::pair<std::string, std::string>> formFields;
  // A multipart body even when formFields is empty: only the closing boundary.
  bool multipart = false;
  // Where the connection goes: straight to the address unless a proxy is named (through which
  // it tunnels), or, with proxyFromEnvironment, as the proxy variables of the environment say,
  // loopback addresses always straight.
  std::string proxy;
  bool proxyFromEnvironment = false;
  // A CA bundle in place of the system's.
  std::string caFile;
  // Plain http is refused.
  bool httpsOnly = false;
  // A larger answer body fails with ErrBodyTooLarge; 0 is no limit.
  std::size_t maxBody = 0;
  // Redirects followed, at most this many (one more fails); 0 hands a redirect back as the answer.
  long maxRedirects = 0;
  // The answer body is written here instead of into Response::body, so a caller reuses the
  // buffer's memory from one request to the next.
  std::string* into = nullptr;
  // When set, the answer body is handed here piece by piece as it arrives, instead of being
  // kept: a reader that takes it at its own pace holds no more of it than it wants to. It runs on
  // the thread that called Do; false stops the transfer, which then fails.
  std::function<bool(std::string_view piece)> onBody;
  // When it ends, the request is abandoned and fails with the context's cause.
  const Context* ctx = nullptr;
};

struct Response {
  int status = 0;
  std::string statusText;  // the status line after the protocol, as in "500 Internal Server Error"
  std::string body;
};

// Safe for concurrent use. The limiter, when given, is the request limit that callers of the
// client take before they send (the client only keeps it).
class HTTPClient {
 public:
  explicit HTTPClient(ClientSettings settings, Limiter* limiter = nullptr, Clock::duration limiterWait = {});
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request and reads the whole answer. Fails only on transport errors, time-outs,
  // the end of the request's context and a body over the limit, with the text
  // "<Method> \"<url>\": <reason>"; every status is an answer.
  Result<Response> Do(const Request& request);

  const ClientSettings& settings() const { return settings_; }
  Limiter* limiter() { return limiter_; }
  Clock::duration limiterWait() const { return limiterWait_; }

  struct Driver;
  struct Drivers;

 private:
  ClientSettings settings_;
  Limiter* limiter_;
  Clock::duration limiterWait_;
  std::unique_ptr<Drivers> drivers_;
};

}  // namespace zx::http
