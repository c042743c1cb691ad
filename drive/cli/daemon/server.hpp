#pragma once

// The daemon's loopback server as an object: Run starts one for the life of the process, tests
// start and stop as many as they like.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/cli/daemon/env.hpp"

namespace zx::net {
class HttpServer;
class WsUpgrade;
}  // namespace zx::net
namespace zx::asyncjob {
class NotificationPipe;
}
namespace zx::util {
class Config;
}

namespace zx::daemon {

class CORShandler;
class ConnMap;

class Server {
 public:
  // Serves every route on the configuration's daemon address, which must be a loopback address
  // (docker_prod's all-interfaces address excepted). Port 0 takes a free port, which then is
  // the daemon address everywhere: in the configuration, the allowed origin and the API
  // description.
  // `pipe` is the daemon's one notification pipe, which "/subscribe_all" empties (a pipe of its
  // own when none is given).
  static Result<std::unique_ptr<Server>> Start(util::Config& config, std::unique_ptr<Env> env,
                                               std::shared_ptr<asyncjob::NotificationPipe> pipe = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Closes the listener and every connection, WebSockets included; running handlers finish
  // first.
  void Stop();
  // Blocks until Stop.
  void Wait();
  // "host:port"
  const std::string& Address() const { return address_; }
  std::uint16_t Port() const { return port_; }
  // The router, to which routes can be added while it serves, and the handlers' environment.
  net::HttpServer& Router() { return *http_; }
  Env& Environment() { return *env_; }
  // The "/subscribe_all" connections.
  ConnMap& Subscribers() { return *connMap_; }

 private:
  Server() = default;

  std::string address_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Env> env_;
  std::unique_ptr<CORShandler> cors_;
  std::unique_ptr<net::HttpServer> http_;
  std::shared_ptr<ConnMap> connMap_;
  std::vector<std::shared_ptr<net::WsUpgrade>> upgrades_;
};

}  // namespace zx::daemon
