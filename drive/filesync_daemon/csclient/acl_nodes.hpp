#pragma once

// Access-control nodes of protocol-2 collections: turning a plain directory into an ACL node
// of its own (new keys, the old maintainer's grants carried over, one attach request, then a
// rewrap of everything below it) and the pieces that conversion is made of. The conversion and
// the rename of an ACL node are methods of `Client` (client.hpp).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace collection {
class Node_Grant;
}  // namespace collection

namespace zx::csclient {

// Makes the directory nodeID of a protocol-2 collection an ACL node, rewrapping its content
// unless noRewrap is set; a directory that is one already is left as it is.
Status MakeACLNode(const Context& ctx, collection::ProgressBar& bar, Client& ws, const ID& collID, const ID& nodeID,
                   userkeys::UserKeySource& userKeysSource, bool noRewrap, const std::string& trace);

using GetUserKeyFunc = std::function<std::shared_ptr<const PrivateKeyI>(std::string_view userID, std::string_view doas)>;

// The recipients of a node's grants by lower-cased user id, each with the collection roles its
// grants give (VIEWER for a view-only READER), the first view-only flag met and the first
// expiry met, so that carried-over access ends when the original does. A role outside the
// four fails with "invalid acl role %v".
Result<std::map<std::string, collection::SharedCollectionRecipient>> NodeGrantsToFSRoles(
    const std::vector<::collection::Node_Grant>& nodeGrants, const GetUserKeyFunc& getUserKeyFunc,
    std::string_view doas);

// The plain name of the directory dir as its parent lists it, opened with the maintainer's
// keys; "failed to compute nodeName" when the parent does not list it.
Result<std::string> nodeNameFromParent(Client& ws, const collection::CollectionV2& collV2,
                                       const ::collection::FSMessage_Dir& dir,
                                       const collection::ACLPermission& maintainerKeys, const ID& nodeID);

// The conversion shared by Client::ConvertNodeToACLNode and ConvertNodeToACLNodeSkipRewrap.
Status convertNodeToACLNode(Client& ws, const Context& ctx, collection::ProgressBar& bar,
                            collection::CollectionV2& collV2, const ID& maintainerID,
                            const collection::ACLPermission& aclMaintainerKeys, const ID& dirID,
                            const collection::Version& dirVer, const std::string& dirName,
                            const std::string& dirNameKey, userkeys::UserKeySource& userKeysSource, bool skipRewrap,
                            const std::string& trace);

// FETCH_DIR as the ACL-node code reads directories: signed with the newest access key, grants
// included, deleted entries and grants left out, entries paged by 500.
Result<::collection::FSMessage_Dir> fetchACLDir(Client& ws, const collection::CollectionV2& collV2, const ID& dirID);

}  // namespace zx::csclient
