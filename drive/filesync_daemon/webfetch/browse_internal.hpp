#pragma once

// What the listings of the two protocol versions share, and the protocol-2 listings that the
// dispatch hands collections of version 2 to.

#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"

namespace collection {
class FSMessage_Dir;
}

namespace zx::webfetch {

// A listing asks for this many entries a page, so that most folders come whole in one answer.
inline constexpr std::int64_t kWholeListingLimit = 500;

// The user's collection lookup, for link entries that carry their collection's root.
collection::GetCollFunc collectionLookup(cached::FilesyncUser& user);

// Sets the entries' local sync status through the user's syncer manager and answers the
// listed node's.
Result<collection::LocalSyncStatus> loadSyncStatus(cached::FilesyncUser& user, std::vector<collection::Entry>& entries,
                                                   bool inTrash, const collection::ID& collID,
                                                   const collection::ID& nodeID);

// A trash listing shows the deleted entries only; the others come back from the parse empty.
void keepTrashed(std::vector<collection::Entry>& entries, bool inTrash);

// Protocol 1: the same rights on every node, from the collection's role keys; each entry's
// "nodeID" is its own id.
void fillACLInfo(std::vector<collection::Entry>& entries, const collection::CollectionV1& coll);

// Protocol 2: an entry that is an ACL node shows its own rights and grantees, any other the
// inherited key set's rights without grantees.
void fillACLInfoIfExist(const collection::ACLTree& tree, std::vector<collection::Entry>& entries,
                        const collection::ACLPermission& inherited);
// The rights on a listed directory: from its own grants when it carries some, else from its
// read keys.
Result<collection::ACLNodeInfo> getAclDetail(cached::FilesyncUser& user, const ::collection::FSMessage_Dir& dir,
                                             const collection::ACLPermission& readKeys);

Result<CollectionResponsePaginated> browseCollectionV2Paginated(cached::FilesyncUser& user,
                                                                const std::vector<csclient::CallOption>& opts,
                                                                const collection::ID& collID,
                                                                csclient::FetchDirParams params);
Result<CollectionResponse> browseCollectionV2(cached::FilesyncUser& user, bool loadSyncStatus,
                                              const collection::ID& collID);
// For a user who holds rights only below the root: every top-level ACL node as a directory.
Result<CollectionResponse> browseCollectionV2NoRootACL(cached::FilesyncUser& user, const collection::CollectionV2& coll,
                                                       bool loadSyncStatus);
Result<BrowseDirResponsePaginated> browseDirV2Paginated(cached::FilesyncUser& user,
                                                        const std::vector<csclient::CallOption>& opts,
                                                        BrowseDirRequest req);
Result<BrowseDirResponse> browseDirV2(cached::FilesyncUser& user, bool inTrash, const collection::ID& collID,
                                      const collection::ID& dirID);

}  // namespace zx::webfetch
