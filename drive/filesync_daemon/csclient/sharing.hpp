#pragma once

// The sharing and share-log operations that collection code calls. They are built by the
// sharing requests on top of a `Client`; code that needs one of them takes a `SharingI` so it
// can run (and be tested) before and independently of that work. The rewraps are the client's
// own (`CSClientI::BulkUploadRewrappedContentTree`, on_demand_rewrap.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"

namespace collection {
class FSMessage;
class FSMessage_Dir;
class FSRequest_Grant;
enum FSRole : int;
}  // namespace collection

namespace zx::collection {
class IndexedSnapshot;
class ProgressBar;
}  // namespace zx::collection

namespace zx::userkeys {
class UserKeySource;
}  // namespace zx::userkeys

namespace zx::csclient {

// Options of snapshot requests; the record is defined with the snapshot requests.
struct snapshotRequestOptions;
using SnapshotRequestOption = std::function<void(snapshotRequestOptions&)>;

class SharingI {
 public:
  virtual ~SharingI() = default;

  // Makes the directory dirID of a protocol-2 collection an ACL node and rewraps its content.
  virtual Status ConvertNodeToACLNode(const Context& ctx, collection::ProgressBar& bar,
                                      const collection::CollectionV2& collV2, const ID& maintainerID,
                                      const collection::ACLPermission& aclMaintainerKeys, const ID& dirID,
                                      const collection::Version& dirVer, const std::string& dirName,
                                      const std::string& dirNameKey, userkeys::UserKeySource& userKeysSource,
                                      const std::string& trace) = 0;

  // Sends one GRANT of grantingRoles of a protocol-1 collection to the recipients.
  virtual Status Grant(const collection::PermissionKeys& keys, const ID& collID, const std::string& collName,
                       const std::vector<collection::SharedCollectionRecipient>& recipients,
                       const std::vector<::collection::FSRole>& grantingRoles, const std::string& expiration) = 0;

  // Grants the log-viewer role to the organisation's admin group, signed with the owner key;
  // succeeds without a request when the organisation has no admin group.
  virtual Status ShareLogKeyToAdminGroup(const collection::PrivateKey& ownerKey,
                                         const collection::PrivateKey& logViewerKey, const std::string& collName,
                                         const ID& collID) = 0;

  // Builds, without sending, the grant that Grant sends; fails with "Grant: don't have %v key"
  // when keys lack a granting role's key.
  virtual Result<::collection::FSRequest_Grant> grantRequest(
      const collection::PermissionKeys& keys, const ID& collID, const std::string& collName,
      const std::vector<collection::SharedCollectionRecipient>& recipients,
      const std::vector<::collection::FSRole>& grantingRoles, const std::string& expiration) = 0;

  // Renames an ACL node with one UPDATE that also rewrites the node's own sealed name.
  virtual Status RenameACLNode(const ID& collID, const ID& nodeID, const collection::Version& nodeVers,
                               const std::string& newName, const collection::Version& newVer,
                               const collection::PrivateKey& nodeReadKey, const SigningKeys& sigKeys,
                               const std::string& parentKey, const collection::Version& parentVers) = 0;
};

}  // namespace zx::csclient
