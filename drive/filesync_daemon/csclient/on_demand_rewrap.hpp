#pragma once

// Reads of protocol-2 entries: the reader keys that open an entry's wrapped key, found at once
// (through other ACL nodes when the entry's own fail), and, when the entry is stale or needed
// the fallback, one background rewrap of that node, at most one per collection, node and node
// type at a time in the whole process.

#include <string>

#include <optional>

#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::csclient {

inline constexpr std::string_view kRewrapReasonStaleReadKeyNode = "stale_read_key_node_id";
inline constexpr std::string_view kRewrapReasonReadKeyNodeUnwrapFailed = "read_key_node_unwrap_failed";

// Which ACL node's reader keys open a wrapped key.
struct onDemandReadKeyResolution {
  ID readKeyNodeID;        // the requested node; the maintainer when none was requested
  ID actualReadKeyNodeID;  // the node whose keys worked
  collection::ACLNode readKeyNode;
  collection::PermissionRoleKey readerKeys;
  std::optional<std::string> plaintext;  // the unwrapped key; none when no wrapped key was given
};

// The keys of one read and, when the node wants a rewrap, why: the node is stale, or only
// another node's keys opened it. Starts nothing.
struct readKeyResolutionWithReason {
  onDemandReadKeyResolution resolution;
  std::string_view rewrapReason;  // empty: no rewrap wanted
};
Result<readKeyResolutionWithReason> resolveReadKeys(const collection::CollectionV2& collV2, const std::string& userID,
                                                    const ID& maintainerID, const ID& readKeyNodeID,
                                                    const ::collection::FSWrappedKey* wrapped,
                                                    const std::string& trace);

// readKeyNodeID is the entry's read_key_node_id (its maintainer when zero). The rewrap runs
// on ws, which the background task keeps alive while it runs; a client that no shared_ptr owns
// starts none.
Result<onDemandReadKeyResolution> resolveReadKeysWithOnDemandRewrap(CSClientI& ws, const collection::CollectionV2& collV2,
                                                            const std::string& userID, const ID& nodeID,
                                                            ::collection::FSType nodeType, const ID& maintainerID,
                                                            const ID& readKeyNodeID,
                                                            const ::collection::FSWrappedKey* wrapped,
                                                            const std::string& trace);

// Starts the rewrap of one node under its current maintainer and returns at once; every
// failure is only logged.
void triggerAsyncSingleNodeRewrap(std::shared_ptr<CSClientI> ws, const collection::CollectionV2& collV2,
                                  const ID& targetNodeID, ::collection::FSType targetNodeType,
                                  const ID& targetMaintainerID, const ID& requestedReadKeyNodeID,
                                  const ID& actualReadKeyNodeID, const std::string& trace, std::string_view reason);

// Wraps one node's keys again for the newest reader key of its current maintainer and uploads
// them, on the caller's task; the same work the background rewrap does.
Status rewrapSingleNode(const Context& ctx, CSClientI& ws, const collection::CollectionV2& collV2,
                        const ID& targetNodeID, ::collection::FSType targetNodeType, const ID& targetMaintainerID,
                        const std::string& trace);

}  // namespace zx::csclient
