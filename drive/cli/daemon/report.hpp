#pragma once

// Crash reports about loopback requests. They name the request's method, path and allow-listed
// headers, never its query, which may carry names.

#include <string_view>

#include "common/net/http_server.hpp"

namespace zx::daemon {

bool reportRequest(std::string_view level, std::string_view message, std::string_view userID,
                   const net::HttpRequest& request);

// The path part of the request's target, as received.
std::string_view targetPath(const net::HttpRequest& request);

}  // namespace zx::daemon
