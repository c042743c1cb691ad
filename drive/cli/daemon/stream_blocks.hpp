#pragma once

// "/stream_blocks": one version of one file handed to the cloud-files provider as a stream of
// decrypted blocks, one binary frame each, until the provider answers "done".

#include <chrono>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/net/websocket.hpp"
#include "drive/cli/daemon/env.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::net {
class HttpServer;
}

namespace zx::daemon {

struct streamRequest {
  std::string userID;
  std::string requestID;
  collection::ID collID;
  collection::ID fileID;
  collection::Version fileVersion;
};

// The five headers, checked in order; the first failure is the answer.
Result<streamRequest> verifyStreamRequestHeader(const net::WsRequestInfo& request);

// Registers the route. A request whose headers or user fail is refused before its upgrade
// (400 with the reason, 503 while the user is being brought up).
std::shared_ptr<net::WsUpgrade> ServeStreamBlocks(net::HttpServer& router, UserStoreI& userStore,
                                                  std::string allowedOrigin, std::chrono::milliseconds pingPeriod,
                                                  std::chrono::milliseconds pongWait);

}  // namespace zx::daemon
