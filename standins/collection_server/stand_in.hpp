#pragma once

// The whole stand-in collection server as the program runs it: the WebSocket side with every
// store it serves (collections, nodes, blocks with their direct-address HTTP server) and the
// per-user HTTP interface, all sharing one key directory. Tests start it the same way.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "standins/collection_server/backend_server.hpp"
#include "standins/collection_server/key_directory.hpp"
#include "standins/tls/tls_front.hpp"

namespace zx::collserver {

class BlockStore;
class CollectionServer;
class CollectionStore;
class EntryStore;
class RequestClock;
class StateJournal;

struct StandInOptions {
  std::uint16_t port = 0;  // WebSocket port; 0 picks a free one
  BackendOptions backend;
  // Serves wss:// (and https:// on the HTTP side) with this certificate as well.
  std::optional<standins::tls::TestCertificate> certificate;
  // Keeps what the server holds in this file across restarts (state_journal.hpp): a start with
  // it comes back with every collection, node, block and key that it held; created when missing.
  std::string stateFile;
};

class StandIn {
 public:
  static Result<std::unique_ptr<StandIn>> Start(std::shared_ptr<KeyDirectory> keys, StandInOptions options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Stops every listener, the WebSocket side first so no handler runs on a stopped store.
  // Safe to call more than once.
  void Stop();

  CollectionServer& Server();
  BackendServer& Backend();
  CollectionStore& Collections();
  EntryStore& Entries();
  BlockStore& Blocks();

 private:
  StandIn();
  // Replays the journal into the stores, then records every change.
  Status RestoreAndRecord();
  Status SaveBackendState();
  std::mutex order_;        // held while a recorded change is made and recorded
  std::mutex backendSave_;  // one save of the HTTP side's state at a time

  // Declared so that the stores are destroyed before the server that calls into them, and
  // the journal and the clock they use after both.
  std::shared_ptr<StateJournal> journal_;
  std::unique_ptr<RequestClock> clock_;
  std::unique_ptr<BackendServer> backend_;
  std::unique_ptr<CollectionServer> server_;
  std::unique_ptr<BlockStore> blocks_;
  std::unique_ptr<CollectionStore> collections_;
  std::unique_ptr<EntryStore> entries_;
};

}  // namespace zx::collserver
