#include "provider/drive_interface/notification/navwatch_link.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/backoff.hpp"
#include "common/task_group.hpp"
#include "provider/drive_interface/notification/log_tag.hpp"
#include "provider/drive_interface/notification/navigation.hpp"
#include "provider/drive_interface/notification/navwatch_process.hpp"

namespace zx::skyfold::notification {

namespace {

constexpr auto kNavwatchBackoffStart = std::chrono::seconds(1);
constexpr auto kNavwatchBackoffMax = std::chrono::seconds(120);

std::string navTagged(std::string_view message) { return tagged(kExplorerNavigationTag, message); }

// Reads until the context ends or the listener cannot be reached again.
void readNavigations(navwatchConnection& connection, const usercontext::UserContextMap& usersContext,
                     const zx::log::Entry& log) {
  while (!connection.ctx.done()) {
    auto message = connection.conn->read_message();
    if (!message) {
      if (connection.ctx.done()) break;
      log.WithError(message.error()).Warn(navTagged("connection closed, reconnecting"));
      if (!connection.reconnectWithRetry(log)) {
        log.Info(navTagged("reconnect canceled"));
        return;
      }
      continue;
    }
    if (message->type != net::kWsBinary) {
      log.WithField("messageType", static_cast<std::int64_t>(message->type))
          .Error(navTagged("received non-binary message, skipping"));
      continue;
    }
    if (auto handled = handleNavigationMessage(message->data, usersContext, log); !handled) {
      log.WithError(handled.error()).Warn(navTagged("failed to process navigation event"));
    }
  }
  logContextDone(connection.ctx, log, "exiting SubscribeExplorerNavigation");
}

}  // namespace

void navwatchConnection::close(const zx::log::Entry& logEntry) {
  CloseOnCtxDone.stop();
  if (auto closed = conn->close(); !closed) {
    logEntry.WithError(closed.error()).Warn(navTagged("failed to close websocket connection"));
  }
}

bool navwatchConnection::reconnectWithRetry(const zx::log::Entry& logEntry) {
  close(logEntry);
  auto fresh = connectNavwatchWithRetry(ctx, zxConfig, logEntry);
  if (!fresh) return false;
  conn = std::move(fresh->conn);
  CloseOnCtxDone = std::move(fresh->CloseOnCtxDone);
  return true;
}

navwatchConnection newNavwatchConnection(const zx::Context& ctx, const drivehttp::ZxConfig& zxConfig,
                                         std::shared_ptr<net::WsConnection> conn) {
  // The link's end closes the socket, so that a read on a quiet connection returns.
  zx::DoneCallback closeOnDone = ctx.on_done([conn] { (void)conn->close(); });
  return navwatchConnection{ctx, zxConfig, std::move(conn), std::move(closeOnDone)};
}

zx::Result<std::unique_ptr<net::WsConnection>> connectNavwatch(const drivehttp::ZxConfig& zxConfig) {
  auto conn = net::ws_dial(fmt::format("ws://127.0.0.1:{}", zxConfig.NavwatchPort), net::WsDialOptions{});
  if (!conn) return zx::fail(conn.error().wrap("failed to dial explorer websocket server"));
  return conn;
}

std::optional<navwatchConnection> connectNavwatchWithRetry(const zx::Context& ctx, const drivehttp::ZxConfig& zxConfig,
                                                           const zx::log::Entry& logEntry) {
  zx::Backoff backoff(kNavwatchBackoffStart, kNavwatchBackoffMax, ctx.clock());
  while (!ctx.done()) {
    auto conn = connectNavwatch(zxConfig);
    if (conn) {
      logEntry.Info(navTagged("connected to websocket server"));
      return newNavwatchConnection(ctx, zxConfig, std::move(*conn));
    }
    logEntry.WithError(conn.error()).Warn(navTagged("connect failed, retrying"));
    (void)backoff.next_sleep(ctx);
  }
  logContextDone(ctx, logEntry, "exiting connectNavwatchWithRetry");
  return std::nullopt;
}

void logContextDone(const zx::Context& ctx, const zx::log::Entry& logEntry, std::string_view message) {
  zx::log::Entry log = logEntry;
  if (auto cause = ctx.cause()) log = log.WithField("reason", cause->message());
  log.Info(navTagged(message));
}

void StartAndSubscribeNavwatch(const zx::Context& ctx, const drivehttp::ZembrixMode& zxMode,
                               const usercontext::UserContextMap& usersContext, const drivehttp::ZxConfig& zxConfig,
                               const zx::log::Entry& logEntry) {
  // Joined on the way out, when the context has ended and the listener has been killed.
  zx::TaskGroup listenerTasks;
  // A listener started by other means serves as well, so the link goes on without its own.
  if (auto started = startNavwatch(ctx, zxMode, listenerTasks, logEntry); !started) {
    logEntry.WithError(started.error()).Warn("[CLI] Failed to launch navwatch.exe");
  }
  const zx::log::Entry log = logEntry.WithField("component", "EXPLORER_NAVIGATION");
  auto connection = connectNavwatchWithRetry(ctx, zxConfig, log);
  if (!connection) {
    log.Info(navTagged("connection canceled"));
    return;
  }
  readNavigations(*connection, usersContext, log);
  connection->CloseOnCtxDone.stop();
}

}  // namespace zx::skyfold::notification
