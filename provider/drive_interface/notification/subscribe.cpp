#include "provider/drive_interface/notification/subscribe.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/backoff.hpp"
#include "provider/drive_interface/notification/dispatch.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {

namespace {

constexpr auto kBackoffStart = std::chrono::seconds(1);
constexpr auto kBackoffMax = std::chrono::seconds(120);
constexpr std::size_t kReadAheadBytes = 1024 * 1024;

zx::log::Entry withReason(const zx::log::Entry& log, const zx::Context& ctx) {
  if (auto cause = ctx.cause()) return log.WithField("reason", cause->message());
  return log;
}

bool readUntilClosed(net::WsConnection& conn, UserContext& user, const zx::log::Entry& logEntry,
                     NotificationHandlers& handlers);

}  // namespace

zx::Result<Connection> connect(const drivehttp::ZxConfig& config, const std::string& userID) {
  // "localhost" may resolve to ::1 first, where the drive client does not listen; its Host
  // check admits the address as well as the name.
  const std::string url = fmt::format("ws://127.0.0.1:{}/subscribe_all", config.DriveDaemonPort);
  net::WsDialOptions options;
  options.headers.emplace_back("Origin", config.LocalWebappAddress);
  options.headers.emplace_back("X-User-Id", userID);
  for (const char* event : kSubscribedEvents) options.headers.emplace_back("X-Events", event);
  // Notifications come in bursts of small frames: the next ones are read while one is applied.
  options.read_ahead_bytes = kReadAheadBytes;
  auto conn = net::ws_dial(url, options);
  if (!conn) return zx::fail(conn.error().wrap("Error connecting to websocket"));
  return Connection(std::move(*conn));
}

Connection ConnectWithRetry(UserContext& user, const zx::log::Entry& logEntry, const Dialer& dial, zx::Clock& clock) {
  zx::Backoff backoff(kBackoffStart, kBackoffMax, clock);
  while (!user.Ctx.done()) {
    auto conn = dial();
    if (conn) {
      logEntry.Info("[Notification] Successfully connected to drive daemon");
      return *conn;
    }
    logEntry.WithError(conn.error()).Warn("[Notification] failed to reconnect, retrying...");
    // A stopped user does not wait out the back-off.
    (void)backoff.next_sleep(user.Ctx);
  }
  withReason(logEntry, user.Ctx).Info("[Notification] exiting ConnectWithRetry");
  return nullptr;
}

bool isConnClosed(net::WsConnection& conn, const zx::log::Entry& logEntry) {
  if (auto pinged = conn.write_message(net::kWsPing, ""); !pinged) {
    logEntry.WithError(pinged.error()).Warn("[Notification] Error sending ping");
    (void)conn.close();
    return true;
  }
  return false;
}

namespace {

// Reads and dispatches until the connection is closed (true: connect again) or the user's
// context ends (false).
bool readUntilClosed(net::WsConnection& conn, UserContext& user, const zx::log::Entry& logEntry,
                     NotificationHandlers& handlers) {
  // The user's end closes the connection, so that a read on a quiet connection returns.
  auto closeAtEnd = user.Ctx.on_done([&conn] { (void)conn.close(); });
  int failedReads = 0;
  while (!user.Ctx.done()) {
    auto message = conn.read_message();
    if (!message) {
      logEntry.WithField("errRead", message.error().message()).Warn("[Notification] ");
      if (user.Ctx.done()) break;
      bool closed = isConnClosed(conn, logEntry);
      if (!closed && ++failedReads >= kFailedReadsForClosed) {
        // Some failures leave a connection that still pings but can never be read again.
        logEntry.Warnf("[Notification] {} failed reads in a row, dropping the connection", failedReads);
        (void)conn.close();
        closed = true;
      }
      if (closed) {
        logEntry.Warn("[Notification] connection closed. Reconnecting...");
        return true;
      }
      logEntry.Warn("[Notification] Error reading message");
      continue;
    }
    failedReads = 0;
    if (auto handled = handleNotification(message->data, user, logEntry, handlers); !handled) {
      logEntry.WithError(handled.error()).Error("[Notification] failed to handleANotification");
    }
  }
  return false;
}

}  // namespace

zx::Status SubscribeAndListen(UserContext& user, const zx::log::Entry& logEntry) {
  const drivehttp::ZxConfig config = user.ZxConfig;
  const std::string userID = user.UserInfo ? user.UserInfo->UserID : std::string();
  return SubscribeAndListen(user, logEntry, DefaultHandlers(), [config, userID] { return connect(config, userID); });
}

zx::Status SubscribeAndListen(UserContext& user, const zx::log::Entry& logEntry, NotificationHandlers& handlers,
                              const Dialer& dial, zx::Clock& clock) {
  for (Connection conn = ConnectWithRetry(user, logEntry, dial, clock);
       conn && readUntilClosed(*conn, user, logEntry, handlers);
       conn = ConnectWithRetry(user, logEntry, dial, clock)) {
  }
  withReason(logEntry, user.Ctx).Info("[Notification] exiting SubscribeAndListen");
  return {};
}

}  // namespace zx::skyfold::notification
