#pragma once

// The drive client's one HTTP client for loopback JSON services (the local crypto service),
// with fixed time limits and one process-wide limit of requests in flight.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/limiter.hpp"

namespace zx::httpclient {

// No slot of the request limit came free in time; nothing was sent.
inline constexpr ErrorKind ErrTimeoutSemaphoreTimeout{"TimeoutSemaphore: timedout"};
// The service did not begin its answer within the header wait after the request was written.
inline constexpr ErrorKind ErrResponseHeaderTimeout{"timeout awaiting response headers"};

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
};

struct Response {
  int status = 0;
  std::string statusText;  // the status line after the protocol, as in "500 Internal Server Error"
  std::string body;
};

// An HTTP client that sends straight to the address (never through a proxy), keeps a few idle
// connections for reuse and holds every request to its time limits. Safe for concurrent use;
// each request takes a slot of the client's limiter for its whole run.
class HTTPClient {
 public:
  HTTPClient(ClientSettings settings, Limiter& limiter, Clock::duration limiterWait);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request and reads the whole answer. Fails only on transport errors and time-outs;
  // every status is an answer.
  Result<Response> Do(std::string_view method, std::string_view url,
                      const std::vector<std::pair<std::string, std::string>>& headers, const std::string* body);

  const ClientSettings& settings() const { return settings_; }
  Limiter& limiter() { return limiter_; }
  Clock::duration limiterWait() const { return limiterWait_; }

  struct Engine;

 private:
  ClientSettings settings_;
  Limiter& limiter_;
  Clock::duration limiterWait_;
  std::unique_ptr<Engine> engine_;
};

// At most 10 requests of the shared client in flight in the whole process; a further caller
// waits up to 10 seconds for a slot.
Limiter& httpHostsLimiter();
inline constexpr Clock::duration kHTTPHostsLimiterWait = std::chrono::seconds(10);

// The shared client, with the default settings and httpHostsLimiter.
HTTPClient& httpClient();

// One JSON request to server + endpoint. body (absent when null) is sent as JSON with
// "Content-Type: application/json"; a 200 answer is decoded into result (when not null) and must
// be one JSON value, so an empty body is an error; any other status fails with
// "HTTP <status line>: <body>". userID labels the log record of a transport failure.
Status HTTPJSONWithClient(std::string_view method, std::string_view server, std::string_view endpoint,
                          const nlohmann::ordered_json* body, nlohmann::json* result, HTTPClient& client,
                          std::string_view userID);

// HTTPJSONWithClient with "PUT" and the shared client.
Status PutJSON(std::string_view server, std::string_view endpoint, const nlohmann::ordered_json* body,
               nlohmann::json* result, std::string_view userID);

// The text with every character outside the unreserved set percent-encoded, for one segment of
// a URL path: ids and e-mail addresses may hold "/", "?", "#" or "%".
std::string PathSegment(std::string_view text);

}  // namespace zx::httpclient
