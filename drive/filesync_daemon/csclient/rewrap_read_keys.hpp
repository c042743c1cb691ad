#pragma once

// Which reader keys open one wrapped directory or block key of a protocol-2 collection,
// tolerating a wrong or missing key version and, with fallback, keys wrapped for another
// access-control node than the one the entry names. Works only on its arguments.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/rewrap_result.hpp"

namespace zx::csclient {

inline constexpr std::string_view kFallbackRequestedNodeMissing = "requested_read_key_node_missing";
inline constexpr std::string_view kFallbackRequestedNodeUnwrapFailed = "requested_read_key_node_unwrap_failed";

struct rewrapReadKeyResolution {
  ID actualReadKeyNodeID;
  collection::PermissionRoleKey readerKeys;
  std::string plaintext;
  bool usedFallback = false;
  std::string fallbackReason;
};

// The key of the stated version first (the newest for -1), then any other version held.
Result<std::string> rewrapUnwrapFSKWithAvailableKeyVersion(const ::collection::FSWrappedKey& wrapped,
                                                           const collection::PermissionRoleKey& keys,
                                                           const std::string& userID);
// The tolerant unwrap with read-key fallback enabled, the strict one otherwise.
Result<std::string> rewrapUnwrapFSKWithOptions(const ::collection::FSWrappedKey& wrapped,
                                               const collection::PermissionRoleKey& keys, const std::string& userID,
                                               const RewrapContentTreeOptions& options);

// The requested node's reader keys, else those of any other node of the ACL tree that open
// the key. No node at all: an error that is errRewrapReadKeyNodeMissing when the requested
// node is not in the tree.
Result<rewrapReadKeyResolution> resolveRewrapReadKeys(const collection::CollectionV2& collV2,
                                                      const ID& requestedReadKeyNodeID,
                                                      const ::collection::FSWrappedKey& wrapped,
                                                      const std::string& trace, const std::string& userID);
Result<rewrapReadKeyResolution> resolveRewrapReadKeysWithOptions(const collection::CollectionV2& collV2,
                                                                 const ID& requestedReadKeyNodeID,
                                                                 const ::collection::FSWrappedKey& wrapped,
                                                                 const std::string& trace, const std::string& userID,
                                                                 const RewrapContentTreeOptions& options);

// The wrapped key of the file's first block that has one; nullptr when none has.
const ::collection::FSWrappedKey* rewrapFileProbeWrappedKey(const ::collection::FSMessage_File& file);

// The reader keys that open a file's current block keys, or the failure that skips the file;
// neither for a file without any wrapped block key under fallback.
struct rewrapFileReaderKeys {
  std::optional<collection::PermissionRoleKey> keys;
  std::optional<RewrapBuildFailure> failure;
};
rewrapFileReaderKeys rewrapFileOriginalReaderKeys(const collection::CollectionV2& collV2,
                                                  const ::collection::FSMessage_File& file, const ID& fileID,
                                                  const ID& parentDirID, const ID& newMaintainerID,
                                                  const std::string& trace, const std::string& userID,
                                                  const RewrapContentTreeOptions& options);

}  // namespace zx::csclient
