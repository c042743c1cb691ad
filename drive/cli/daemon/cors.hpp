#pragma once

// The front of the loopback server, which sees every request before it is routed: requests for
// another host are refused (a page that rebinds its own name to 127.0.0.1 cannot reach us),
// requests from a foreign origin are refused, allowed origins get the CORS headers, and
// pre-flight requests are answered here, whatever their path.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/net/http_server.hpp"

namespace zx::daemon {

class CORShandler {
 public:
  // `allowedHosts` are the Host values the daemon answers to (compared ignoring case); none
  // for a daemon bound beyond loopback (a container's all-interfaces address), which callers
  // reach under whatever name or address leads to it: only the Origin check stands there.
  CORShandler(std::vector<std::string> allowedOrigins, std::optional<std::vector<std::string>> allowedHosts)
      : allowedOrigins(std::move(allowedOrigins)), allowedHosts(std::move(allowedHosts)) {}

  net::FrontDecision ServeHTTP(const net::HttpRequest& request) const;
  // A fault anywhere in routing or in a handler: a crash report at level "fatal" (and no fatal
  // log record, which would end the process); the request is answered 500 and the server goes on.
  void OnFault(const net::HttpRequest& request, std::exception_ptr fault) const;

  const std::vector<std::string> allowedOrigins;
  const std::optional<std::vector<std::string>> allowedHosts;
};

}  // namespace zx::daemon
