#pragma once

// Collection creation and the listing of a user's collections, for the loopback interface's
// collection routes; each call works on a client of its own.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::collection {
class DeviceKeyI;
class PrivateKeyI;
}  // namespace zx::collection
namespace zx::csclient {
class csConfigI;
}

namespace zx::webfetch {

struct CreateResponse {
  std::string ID;      // "id", padded base64 URL text
  std::string Name;    // "name"
  std::string RootID;  // "rootid"; empty for protocol 2
};
void to_json(nlohmann::json& j, const CreateResponse& r);

struct collectionUser {
  std::string ID;                        // "id"
  std::vector<std::string> Permissions;  // "permissions", FSRole names in the server's order
  bool Pending = false;                  // "pending"
};

struct CollectionListEntry {
  std::string ID;      // "id"
  std::string RootID;  // "rootid"
  bool Reader = false;
  bool Writer = false;
  bool Owner = false;
  bool Viewer = false;  // "acl_viewer"
  bool Sharer = false;
  bool LogViewer = false;  // "log_viewer"
  std::string UID;         // "uid"
  bool Subscribed = false;
  std::string Name;
  std::vector<collectionUser> SharedWith;  // "sharedwith"
};
void to_json(nlohmann::json& j, const collectionUser& u);
void to_json(nlohmann::json& j, const CollectionListEntry& e);

// Whether the sync engine follows a collection.
class SubscriptionChecker {
 public:
  virtual ~SubscriptionChecker() = default;
  virtual bool IsSubscribedTo(const collection::ID& collID) const = 0;
};

Result<CreateResponse> CreateCollection(const csclient::csConfigI& config, const std::string& userID,
                                        std::shared_ptr<const collection::PrivateKeyI> userKey,
                                        std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                        std::uint64_t protocolVersion, const std::string& name);

// A collection whose root or users cannot be read is left out with a warning.
Result<std::vector<CollectionListEntry>> FetchUserCollections(const csclient::csConfigI& config,
                                                              const std::string& userID,
                                                              std::shared_ptr<const collection::PrivateKeyI> userKey,
                                                              std::shared_ptr<collection::DeviceKeyI> deviceKey,
                                                              const SubscriptionChecker& subscriptions);

}  // namespace zx::webfetch
