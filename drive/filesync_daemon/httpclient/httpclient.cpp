/*
 * Sends JSON requests over the common HTTP client and turns the answers into JSON values or
 * errors. The request functions all end in sendJSON, which takes a limiter slot, runs the request,
 * insists on status 200 and parses the body. A JSON value is encoded to text first, so an encoding
 * failure returns before a slot is taken. The PUT functions share one process-wide client, and
 * with it one limiter.
 */
#include "drive/filesync_daemon/httpclient/httpclient.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "drive/filesync_daemon/httpclient/json_body.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::httpclient {

Limiter& httpHostsLimiter() {
  static Limiter* limiter = new Limiter(10);  // lives for the whole process
  return *limiter;
}

// Building the client calls httpHostsLimiter, so the limiter it points to exists first. Neither
// object is deleted, so both stay usable during static destruction.
HTTPClient& httpClient() {
  static HTTPClient* client = new HTTPClient(ClientSettings{}, &httpHostsLimiter(), kHTTPHostsLimiterWait);
  return *client;
}

Status HTTPJSONWithClient(std::string_view method, std::string_view server, std::string_view endpoint,
                          const nlohmann::ordered_json* body, nlohmann::json* result, HTTPClient& client,
                          std::string_view userID) {
  // Declared outside the if because the next function takes only a view: the string must live
  // until the request is done. It stays disengaged for a null body, which is not the same as an
  // empty text.
  std::optional<std::string> encoded;
  if (body != nullptr) {
    auto text = EncodeJSON(*body);
    if (!text) return fail(text.error());
    encoded = std::move(*text);
  }
  return HTTPJSONTextWithClient(method, server, endpoint, encoded, result, client, userID);
}

namespace {

// Sends the request under the client's request limit and reads its answer as JSON.
Status sendJSON(const Request& request, nlohmann::json* result, HTTPClient& client, std::string_view userID) {
  // Holds the slot until this function returns, on the error paths too, so decoding the answer
  // also counts against the limit. It stays empty when the client has no limiter.
  Permit permit;
  if (Limiter* limiter = client.limiter()) {
    auto taken = limiter->acquire_for(client.limiterWait());
    if (!taken) {
      // Waiting too long for a slot gets its own error kind, so callers can tell it from a request
      // that was sent and timed out.
      if (taken.error().is(kErrTimeout)) return fail(kErrTimeoutSemaphoreTimeout);
      return fail(taken.error());
    }
    permit = std::move(*taken);
  }

  auto res = client.Do(request);
  if (!res) {
    logging::UserField(userID).WithField("err", res.error()).Debug("HTTPClient.Do");
    return fail(res.error());
  }

  // Other success codes such as 201 or 204 fail here too. The number travels with the error, so
  // callers need not parse the message.
  if (res->status != 200) {
    return fail(Error(fmt::format("HTTP {}: {}", res->statusText, res->body)).with_status(res->status));
  }
  // One JSON value; what follows it is not read, as a streaming decoder would leave it.
  std::istringstream in(res->body);
  nlohmann::json value;
  try {
    in >> value;
  } catch (const nlohmann::json::exception& e) {
    // all_of is true for an empty range, so "" counts as blank just as " \n" does. The cast
    // matters because isspace is undefined for negative char values.
    bool blank = std::all_of(res->body.begin(), res->body.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
    if (blank) return fail("EOF");
    return fail(std::string("decode answer: ") + e.what());
  }
  // The only write to the caller's value: after any failure it is unchanged.
  if (result != nullptr) *result = std::move(value);
  return {};
}

// Bodies below this go out whole with the request's header; larger ones are written into the
// send buffer piece by piece.
constexpr std::size_t kWrittenInPiecesFrom = 64 * 1024;

}  // namespace

Status HTTPJSONTextWithClient(std::string_view method, std::string_view server, std::string_view endpoint,
                              std::optional<std::string_view> body, nlohmann::json* result, HTTPClient& client,
                              std::string_view userID) {
  std::string url = std::string(server) + std::string(endpoint);
  Request request{.method = method, .url = url};
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  return sendJSON(request, result, client, userID);
}

Status PutJSONWithBytes(std::string_view server, std::string_view endpoint, const JSONWithBytes& body,
                        nlohmann::json* result, std::string_view userID) {
  if (body.size() < kWrittenInPiecesFrom) return PutJSONText(server, endpoint, body.text(), result, userID);
  std::string url = std::string(server) + std::string(endpoint);
  // The writer refers to body and the request points to the writer, so both must stay alive until
  // sendJSON returns. A body of 65535 bytes still takes the branch above; 65536 comes here.
  const http::BodyWriter writer{.size = body.size(), .write = [&body](std::size_t offset, std::span<char> out) {
                                  return body.write(offset, out);
                                }};
  Request request{.method = "PUT", .url = url, .headers = {{"Content-Type", "application/json"}}, .bodyWriter = &writer};
  return sendJSON(request, result, httpClient(), userID);
}

Status PutJSON(std::string_view server, std::string_view endpoint, const nlohmann::ordered_json* body,
               nlohmann::json* result, std::string_view userID) {
  return HTTPJSONWithClient("PUT", server, endpoint, body, result, httpClient(), userID);
}

Status PutJSONText(std::string_view server, std::string_view endpoint, std::string_view body, nlohmann::json* result,
                   std::string_view userID) {
  return HTTPJSONTextWithClient("PUT", server, endpoint, body, result, httpClient(), userID);
}

std::string PathSegment(std::string_view text) {
  namespace urls = boost::urls;
  static constexpr auto kKept = urls::unreserved_chars + '@';
  // A segment of dots alone would climb the path instead of naming something.
  const bool onlyDots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  // ".." becomes "%2E%2E", while the dot in "a.b" stays, since that text is not dots alone.
  return onlyDots ? urls::encode(text, kKept - '.') : urls::encode(text, kKept);
}

}  // namespace zx::httpclient
