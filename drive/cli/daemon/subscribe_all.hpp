#pragma once

// "/subscribe_all": the one way push notifications leave the daemon. Each connection names the
// notification types it wants ("x-events") and its user ("x-user-id"); every batch taken off the
// notification pipe goes to every connection, each getting the types it named, user-bound
// items only for its own user.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/error.hpp"
#include "common/net/websocket.hpp"
#include "drive/cli/daemon/ws.hpp"
#include "drive/filesync_daemon/asyncjob/notification_pipe.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::net {
class HttpServer;
}
namespace filesync_daemon {
class CloudEvent;
class Notification;
class AsyncJob;
}  // namespace filesync_daemon

namespace zx::daemon {

// The subscription list of a request: every "x-events" line split at commas, trimmed, empty
// pieces dropped, duplicates and unknown names kept; "ASYNCJOB" alone when it names nothing.
std::vector<std::string> subscriptionList(const net::WsRequestInfo& request);

class ConnMap {
 public:
  ConnMap();
  ~ConnMap();
  ConnMap(const ConnMap&) = delete;
  ConnMap& operator=(const ConnMap&) = delete;

  void addConn(const std::string& key, std::shared_ptr<connWithContext> record);
  // Removes the record and closes its socket, without a close frame.
  Status removeConn(const std::string& key);
  // Takes out every connection whose context has ended, closing its socket, as its handler
  // would on its way out; a failed removal is logged.
  void removeEnded();
  // Fans one batch out to every connection; returns when every delivery has ended.
  void writeMessageToAll(const std::vector<asyncjob::PipeItem>& items);
  // Sends every connection a ping, without waiting for them.
  void pingAll();
  // Ends every connection's context, so that they leave (the daemon stopping).
  void stopAll();
  std::size_t size() const;
  std::vector<std::shared_ptr<connWithContext>> records() const;

 private:
  mutable std::mutex mapMutex;
  std::unordered_map<std::string, std::shared_ptr<connWithContext>> connMap;
};

std::shared_ptr<ConnMap> NewConnMap();

// Hands the connection one ping without waiting for it; a failed ping is logged and ends the
// connection's context.
void writePingMessage(const std::shared_ptr<connWithContext>& record);
void writeErrMsg(connWithContext& record, std::string_view message, const Error& err);

logging::Fields FormatCloudEvent(const filesync_daemon::CloudEvent& event);
logging::Fields formatReconnectEvent(const filesync_daemon::Notification& item);
logging::Fields formatDisconnectEvent(const filesync_daemon::Notification& item);
logging::Fields formatAsyncJobEvent(const filesync_daemon::AsyncJob& job);
std::string sanitizeString(std::string_view text);
std::vector<std::string> sanitizeStringSlice(const std::vector<std::string>& list);

// Registers the route. One thread takes the pipe's wake-ups and fans batches out through the
// map; an open connection costs no thread. Stopping the returned upgrade stops that thread too.
std::shared_ptr<net::WsUpgrade> ServeSubscribeAll(net::HttpServer& router, std::shared_ptr<ConnMap> connMap,
                                                  std::shared_ptr<asyncjob::NotificationPipe> pipe,
                                                  std::string allowedOrigin, std::chrono::milliseconds pingPeriod,
                                                  std::chrono::milliseconds pongWait);

}  // namespace zx::daemon
