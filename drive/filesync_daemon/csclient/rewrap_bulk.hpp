#pragma once

// One content-tree rewrap end to end: the snapshot of the subtree (or of one node), the
// update records built in memory, then BULK_UPDATE requests of at most the client's bulk-update
// limit, one chunk at a time, each stage logged as an "event" entry. Items that could not be
// rewrapped are skipped; the rest is uploaded and a partial-success error names the skipped.

#include <cstdint>
#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"

namespace zx::csclient {

// What Client::BulkUploadRewrappedContentTree runs, on any client.
Status bulkUploadRewrappedContentTree(CSClientI& ws, const Context& ctx, collection::ProgressBar& bar,
                                      const collection::CollectionV2& collV2, const ID& dirID,
                                      const collection::ACLPermission& newMaintainerReaderKey,
                                      const std::string& trace, const RewrapContentTreeOptions& options);

// The snapshot the walk works on: the target maintainer's subtree, or the one target node.
Result<collection::IndexedSnapshot> fetchRewrapSnapshot(CSClientI& ws, collection::ProgressBar& bar,
                                                        const collection::CollectionV2& collV2,
                                                        const ID& targetMaintainerID,
                                                        const RewrapContentTreeOptions& options);

int rewrapNumChunks(std::int64_t total, std::int64_t size);

}  // namespace zx::csclient
