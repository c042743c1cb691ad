#pragma once

// The provider's link to the navigation listener: the listener started beside the provider, one
// WebSocket connection to it kept with a back-off of 1 s doubling to 120 s, and every navigation
// it reports handled. One link runs per provider process, for all users, until its context ends.

#include <memory>
#include <optional>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/net/websocket.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

// The connection of the link. Used by the run loop alone.
struct navwatchConnection {
  zx::Context ctx;
  drivehttp::ZxConfig zxConfig;
  std::shared_ptr<net::WsConnection> conn;
  // Cancels the hook that closes conn when ctx ends; its stop() tells whether it was pending.
  zx::DoneCallback CloseOnCtxDone;

  void close(const zx::log::Entry& logEntry);
  // Closes, dials again from a fresh back-off and takes the new socket in place; false when
  // the context ended first.
  bool reconnectWithRetry(const zx::log::Entry& logEntry);
};

navwatchConnection newNavwatchConnection(const zx::Context& ctx, const drivehttp::ZxConfig& zxConfig,
                                         std::shared_ptr<net::WsConnection> conn);

// "ws://127.0.0.1:<NavwatchPort>", not bound to any context; the provider never writes on it.
zx::Result<std::unique_ptr<net::WsConnection>> connectNavwatch(const drivehttp::ZxConfig& zxConfig);

// The first attempt at once, then after 2, 4, 8, ... 120, 120 seconds on the context's clock;
// none once the context has ended.
std::optional<navwatchConnection> connectNavwatchWithRetry(const zx::Context& ctx, const drivehttp::ZxConfig& zxConfig,
                                                           const zx::log::Entry& logEntry);

// At info level, with the context's cancellation cause as "reason".
void logContextDone(const zx::Context& ctx, const zx::log::Entry& logEntry, std::string_view message);

// Runs until ctx ends; every outcome is a log line.
void StartAndSubscribeNavwatch(const zx::Context& ctx, const drivehttp::ZembrixMode& zxMode,
                               const usercontext::UserContextMap& usersContext, const drivehttp::ZxConfig& zxConfig,
                               const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::notification
