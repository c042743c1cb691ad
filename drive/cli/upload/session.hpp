#pragma once

// One bulk upload session: checks that the daemon and the local crypto service answer, finds
// the machine's user and their key handles at the crypto service, opens the session's own
// collection-server client, finds (or creates) the target collection and builds the uploader.

#include <memory>
#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/cli/upload/uploader.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"

namespace zx::csclient {
class Client;
class csConfigI;
}  // namespace zx::csclient

namespace zx::userkeys {
class UserKeySource;
}  // namespace zx::userkeys

namespace zx::cli::upload {

class Session {
 public:
  // Ends the session: its context, every worker and every client of the uploader.
  void Teardown(std::string_view userID);

  std::string id;
  std::shared_ptr<userkeys::UserKeySource> uks;
  // The client settings every client of the session reads for as long as it lives.
  std::shared_ptr<const csclient::csConfigI> csConfig;
  std::unique_ptr<upload::Uploader> Uploader;
};

// cancelCtx is cancelled by the caller's signal handler; dest empty means the user's default
// collection; a missing dest is created when createTarget is set, and kept off this machine's
// local sync unless enableLocalSync is set.
Result<std::unique_ptr<Session>> NewSession(Cancellable cancelCtx, const util::ConfigI& config,
                                            const std::string& userID, const std::string& dest, bool createTarget,
                                            bool enableLocalSync, const std::string& id, unsigned numWorkers);

// GET "/ping" of the crypto service, then of the daemon; each must answer 200.
Status PingDriveAndCryptoDaemons(const util::ConfigI& config);

// The default collection for an empty dest; otherwise the collection or link of that name.
Result<std::shared_ptr<const collection::CollectionI>> ResolveTargetCollection(const Context& ctx,
                                                                              const std::string& id,
                                                                              csclient::Client& ws,
                                                                              const std::string& dest,
                                                                              bool onlyLinkedCollections);
// Collections (of both protocols) before links; names compare byte for byte.
Result<std::shared_ptr<const collection::CollectionI>> getTargetCollection(const Context& ctx, csclient::Client& ws,
                                                                          const std::string& targetCollectionName,
                                                                          bool onlyLinkedCollection);
// A new protocol-2 collection of that name.
Result<std::shared_ptr<collection::CollectionV2>> createCollection(const collection::PrivateKeyI& userKey,
                                                                   csclient::Client& ws,
                                                                   const std::string& collectionName);
Result<std::shared_ptr<collection::CollectionV1>> loadCollection(csclient::Client& ws, const ID& id,
                                                                 const collection::PermissionKeys& keys);
Result<std::shared_ptr<collection::CollectionV2>> loadCollectionV2(csclient::Client& ws, const ID& id,
                                                                   const collection::PermissionKeys& keys);

// The destination name must be a safe file name and one that is ever uploaded.
Status IsNameSanitized(std::string_view n);

}  // namespace zx::cli::upload
