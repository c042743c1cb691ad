#pragma once

// A plain HTTP GET for tests of the stand-in's block addresses.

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

}  // namespace zx::collserver::testing
