#pragma once

// Each user's subscription to the drive client's push notifications: one long-lived task that
// connects with back-off, reads frames and hands each to its handler, until the user stops.

#include <functional>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/net/websocket.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/drive_interface/notification/handlers.hpp"

namespace zx::skyfold::notification {

using Connection = std::shared_ptr<net::WsConnection>;
using Dialer = std::function<zx::Result<Connection>()>;

// The notification types asked for, in the order the drive client is told them.
inline constexpr const char* kSubscribedEvents[] = {"CLOUDEVENT", "OPENPATH",   "RECONNECT",   "DISCONNECT",
                                                    "CLOUDLOCK",  "NODE_GRANT", "DELETE_LINK", "ACL_NODE_UNSHARE"};

// A connection that fails this many reads in a row is taken as closed, even while pings go out.
inline constexpr int kFailedReadsForClosed = 3;

// One attempt at the user's subscription.
zx::Result<Connection> connect(const drivehttp::ZxConfig& config, const std::string& userID);

// Connects, retrying with back-off, until it succeeds or the user's context ends (then no
// connection). Never fails.
Connection ConnectWithRetry(UserContext& user, const zx::log::Entry& logEntry, const Dialer& dial,
                            zx::Clock& clock = zx::Clock::system());

// After a failed read: whether the connection is gone (a ping cannot be sent); closes it then.
bool isConnClosed(net::WsConnection& conn, const zx::log::Entry& logEntry);

// The task body: connects, reads and dispatches until the user's context ends.
zx::Status SubscribeAndListen(UserContext& user, const zx::log::Entry& logEntry);
zx::Status SubscribeAndListen(UserContext& user, const zx::log::Entry& logEntry, NotificationHandlers& handlers,
                              const Dialer& dial, zx::Clock& clock = zx::Clock::system());

}  // namespace zx::skyfold::notification
