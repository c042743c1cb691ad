#pragma once

// One user's sync engine controller: it holds the user's subscribe-all connection, knows the
// local folders of the linked shared collections, and turns the server's notifications into
// events for the cloud-files provider.

#include <cstdint>
#include <memory>
#include <string>

#include "common/concurrent_map.hpp"
#include "common/context.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/filesync/sync_config.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace collection {
class FSMessage_Notification;
}  // namespace collection

namespace zx::asyncjob {
class AsyncJobManager;
}  // namespace zx::asyncjob

namespace zx::cmonitor {
class CollectionsMonitorI;
}  // namespace zx::cmonitor

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::filesync {

using collection::ID;

class SyncerManager {
 public:
  // 1 with local sync on, 2 without.
  std::uint64_t version = 0;
  // The user's context: its end stops the manager's loops.
  Context ctx;
  std::shared_ptr<const SyncConfig> config;
  // The manager's own connection: subscribe-all, acknowledgements, collection fetches.
  std::shared_ptr<csclient::CSClientI> ws;
  // The local folder of each linked shared collection to its collection id; the user root is
  // never an entry.
  ConcurrentMap<std::string, ID> syncerRootPaths;
  // Its notification pipe carries the provider's events.
  std::shared_ptr<asyncjob::AsyncJobManager> asyncJobGM;
  std::shared_ptr<cmonitor::CollectionsMonitorI> collectionsMonitor;

  // Writes the provider's event for a server notification, when it is one the provider shows;
  // every failure is logged here.
  void notifySkyfold(const logging::Entry& logEntry, const ::collection::FSMessage_Notification& notification);
  // Tells the provider to rescan; never waits on the subscribers.
  void notifyReconnect(const std::string& trace);
};

// The notification's fields as a log record of the manager's user.
logging::Entry eventLogEntry(const SyncerManager& manager, const ::collection::FSMessage_Notification& notification);

}  // namespace zx::filesync
