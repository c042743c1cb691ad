#pragma once

// The route table of the loopback interface.

#include <memory>
#include <string>
#include <vector>

#include "drive/cli/daemon/frame.hpp"

namespace zx::net {
class HttpServer;
class WsUpgrade;
}  // namespace zx::net
namespace zx::asyncjob {
class NotificationPipe;
}

namespace zx::daemon {

// Registers fn for exactly `endpoint`, with the methods PUT and OPTIONS.
void registerHandler(const std::string& endpoint, net::HttpServer& router, Env& env, HandlerFunc fn);

class ConnMap;

// Every route, in the order of registration; `daemonAddress` is the host that the API
// description names. Gives the two WebSocket routes, to be stopped after the router.
std::vector<std::shared_ptr<net::WsUpgrade>> registerRoutes(net::HttpServer& router, Env& env,
                                                            const std::string& daemonAddress,
                                                            std::shared_ptr<ConnMap> connMap,
                                                            std::shared_ptr<asyncjob::NotificationPipe> pipe);

// The three routes that let a test driver create users and watch them come up.
void registerTestRoutes(net::HttpServer& router, Env& env);

}  // namespace zx::daemon
