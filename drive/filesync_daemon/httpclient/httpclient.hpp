#pragma once

// The drive client's JSON requests on the one HTTP client (common/http). The shared client of the
// loopback JSON services (the local crypto service) has fixed time limits and one process-wide
// limit of requests in flight; other callers make clients of their own settings.

#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/http/http_client.hpp"
#include "common/limiter.hpp"
#include "drive/filesync_daemon/httpclient/json_body.hpp"

namespace zx::httpclient {

// The program-neutral client lives in common/http; the drive client names it here.
using http::ClientSettings;
using http::DialAndOverallLimits;
using http::ErrBodyTooLarge;
using http::ErrResponseHeaderTimeout;
using http::HTTPClient;
using http::Request;
using http::Response;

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

// HTTPJSONWithClient with a body already written as JSON text (json_body.hpp), which is sent
// from where it lies.
Status HTTPJSONTextWithClient(std::string_view method, std::string_view server, std::string_view endpoint,
                              std::optional<std::string_view> body, nlohmann::json* result, HTTPClient& client,
                              std::string_view userID);

// HTTPJSONWithClient with "PUT" and the shared client.
Status PutJSON(std::string_view server, std::string_view endpoint, const nlohmann::ordered_json* body,
               nlohmann::json* result, std::string_view userID);
// HTTPJSONTextWithClient with "PUT" and the shared client.
Status PutJSONText(std::string_view server, std::string_view endpoint, std::string_view body, nlohmann::json* result,
                   std::string_view userID);
// PutJSONText of a body that carries a payload as base64: a block-sized one is written straight
// into the HTTP client's send buffer as it goes out.
Status PutJSONWithBytes(std::string_view server, std::string_view endpoint, const JSONWithBytes& body,
                        nlohmann::json* result, std::string_view userID);

// The text with every character outside the unreserved set percent-encoded, for one segment of
// a URL path: ids and e-mail addresses may hold "/", "?", "#" or "%".
std::string PathSegment(std::string_view text);

}  // namespace zx::httpclient
