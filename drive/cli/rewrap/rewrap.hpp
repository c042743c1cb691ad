#pragma once

// The engine of the command line's rewrap: a session of one user on one protocol-2 collection,
// over a collection-server connection of its own, that re-encrypts the content tree below one
// ACL node for that node's current keys. The collection is a copy taken when the session
// opens; its ACL tree is read, never changed.

#include <memory>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::util {
class ConfigI;
}
namespace zx::csclient {
class CSClientI;
class csConfigI;
}
namespace zx::userkeys {
class UserKeySource;
}

namespace zx::cli::rewrap {

using collection::ID;

struct ExecuteOptions {
  // Builds the changes and reports what would be skipped, without uploading anything.
  bool DryRun = false;
};

class RewrapperI {
 public:
  virtual ~RewrapperI() = default;
  virtual Status Execute(const std::string& sessionID, const ID& nodeID) = 0;
  // Nil on full success; a partial success is an error whose detail is a
  // RewrapPartialSuccessError naming what is still stale.
  virtual Status ExecuteWithOptions(const std::string& sessionID, const ID& nodeID, const ExecuteOptions& options) = 0;
  // The collection's effective root ACL node.
  virtual Result<ID> RootNodeID() const = 0;
  virtual void Teardown() = 0;
};

class Rewrapper final : public RewrapperI {
 public:
  Rewrapper(Cancellable stopper, std::string userID, collection::CollectionV2 targetCollV2,
            std::shared_ptr<csclient::CSClientI> ws);

  Status Execute(const std::string& sessionID, const ID& nodeID) override;
  Status ExecuteWithOptions(const std::string& sessionID, const ID& nodeID, const ExecuteOptions& options) override;
  Result<ID> RootNodeID() const override;
  // Cancels a rewrap under way and stops the client.
  void Teardown() override;

 private:
  Cancellable stopper_;
  std::string userID_;
  std::shared_ptr<csclient::CSClientI> ws_;
  collection::CollectionV2 targetCollV2_;
};

std::unique_ptr<Rewrapper> NewRewrapper(Cancellable stopper, std::string userID, collection::CollectionV2 targetCollV2,
                                        std::shared_ptr<csclient::CSClientI> ws);

class Session {
 public:
  // Logs the close, then tears the rewrapper down.
  void Teardown();

  std::string id;  // also the rewrap's trace
  std::shared_ptr<userkeys::UserKeySource> uks;
  // The client settings the session's client reads for as long as it lives.
  std::shared_ptr<const csclient::csConfigI> csConfig;
  std::unique_ptr<RewrapperI> Rewrapper;
  std::string userID;
};

// Connects as the user through the local crypto service's keys and loads the collection, which
// must be of protocol 2. A session that fails to open leaves no client running; one that opens
// is torn down by the caller on every way out.
Result<std::unique_ptr<Session>> NewSession(Cancellable cancelCtx, const util::ConfigI& config,
                                            const std::string& userID, const std::string& sessionID,
                                            const ID& collectionID);

}  // namespace zx::cli::rewrap
