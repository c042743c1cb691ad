#pragma once

// The route table of the loopback interface.

#include <string>

#include "drive/cli/daemon/frame.hpp"

namespace zx::net {
class HttpServer;
}

namespace zx::daemon {

// Registers fn for exactly `endpoint`, with the methods PUT and OPTIONS.
void registerHandler(const std::string& endpoint, net::HttpServer& router, Env& env, HandlerFunc fn);

// Every route, in the order of registration; `daemonAddress` is the host that the API
// description names.
void registerRoutes(net::HttpServer& router, Env& env, const std::string& daemonAddress);

// The three routes that let a test driver create users and watch them come up.
void registerTestRoutes(net::HttpServer& router, Env& env);

}  // namespace zx::daemon
