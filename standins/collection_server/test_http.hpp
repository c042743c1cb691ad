#pragma once

// Plain HTTP requests for tests of the stand-in's block addresses and test routes.

#include <string>
#include <utility>

#include "drive/filesync_daemon/httpclient/httpclient.hpp"

namespace zx::collserver::testing {

// (status, body); status 0 when no answer came.
inline std::pair<long, std::string> httpGet(const std::string& url) {
  static httpclient::HTTPClient client{httpclient::ClientSettings{}};
  auto answer = client.Do({.method = "GET", .url = url});
  if (!answer) return {0, {}};
  return {answer->status, std::move(answer->body)};
}

// (status, body) of a request with a JSON body; status 0 when no answer came.
inline std::pair<long, std::string> httpSend(std::string_view method, const std::string& url,
                                             const std::string& body = "") {
  static httpclient::HTTPClient client{httpclient::ClientSettings{}};
  auto answer = client.Do({.method = method,
                           .url = url,
                           .headers = {{"Content-Type", "application/json"}},
                           .body = std::string_view(body)});
  if (!answer) return {0, {}};
  return {answer->status, std::move(answer->body)};
}

}  // namespace zx::collserver::testing
