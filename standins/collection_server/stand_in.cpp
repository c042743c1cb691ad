#include "standins/collection_server/stand_in.hpp"

#include <utility>

#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "standins/collection_server/server.hpp"
#include "proto/collections.pb.h"

namespace zx::collserver {

Result<std::unique_ptr<StandIn>> StandIn::Start(std::shared_ptr<KeyDirectory> keys, StandInOptions options) {
  std::unique_ptr<StandIn> s(new StandIn());
  if (options.certificate) {
    options.backend.tlsCertFile = options.certificate->certFile;
    options.backend.tlsKeyFile = options.certificate->keyFile;
  }
  if (!options.backend.connectionsOf) {
    options.backend.connectionsOf = [raw = s.get()](const std::string& user) -> std::size_t {
      return raw->server_ ? raw->server_->SessionsOf(user).size() : 0;
    };
  }
  if (!options.backend.notifyUser) {
    options.backend.notifyUser = [raw = s.get()](const std::string& user,
                                                 const ::collection::FSMessage_Notification& n) -> std::size_t {
      return raw->collections_ ? raw->collections_->NotifyAllSubscribers(user, n) : 0;
    };
  }
  if (!options.backend.acksOf) {
    options.backend.acksOf = [raw = s.get()](const std::string& user) {
      return raw->collections_ ? raw->collections_->AcksOf(user) : std::map<std::string, std::uint64_t>{};
    };
  }
  auto backend = BackendServer::Start(keys, options.backend);
  if (!backend) return std::unexpected(backend.error().wrap("backend"));
  s->backend_ = std::move(*backend);
  auto server = CollectionServer::Start(keys, options.port);
  if (!server) return std::unexpected(server.error().wrap("collection server"));
  s->server_ = std::move(*server);
  auto blocks = BlockStore::Start();
  if (!blocks) return std::unexpected(blocks.error().wrap("block store"));
  s->blocks_ = std::move(*blocks);
  s->blocks_->Register(*s->server_);
  s->collections_ = std::make_unique<CollectionStore>(*s->server_);
  s->blocks_->CheckAccessWith(*s->collections_);
  s->entries_ = std::make_unique<EntryStore>(s->blocks_.get(), s->collections_.get());
  s->entries_->Register(*s->server_);
  if (options.certificate)
    if (auto st = s->server_->ServeTLS(*options.certificate); !st) return std::unexpected(st.error().wrap("tls"));
  return s;
}

StandIn::~StandIn() { Stop(); }

void StandIn::Stop() {
  if (server_) server_->Stop();
  if (blocks_) blocks_->Stop();
  if (backend_) backend_->Stop();
}

CollectionServer& StandIn::Server() { return *server_; }
BackendServer& StandIn::Backend() { return *backend_; }
CollectionStore& StandIn::Collections() { return *collections_; }
EntryStore& StandIn::Entries() { return *entries_; }
BlockStore& StandIn::Blocks() { return *blocks_; }

}  // namespace zx::collserver
