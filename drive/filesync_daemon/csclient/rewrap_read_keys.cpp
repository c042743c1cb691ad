/*
 * Finds the reader keys that open a wrapped key whose recorded read key node or key version may be
 * out of date. The strict way accepts only the node the record names; the fallback way also tries
 * that node's other key versions and then the other nodes of the ACL tree.
 * EnableReadKeyFallbackResolution chooses between them. For a file, one block key is opened as a
 * probe, and the keys that open it are handed back for all its blocks.
 */
#include "drive/filesync_daemon/csclient/rewrap_read_keys.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/rewrap_support.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient {

namespace {

// Carries a named error so that rewrapFileOriginalReaderKeys can tell a node that is absent from
// one whose keys do not fit.
Error pastMaintainerMissing(const ID& nodeID) {
  return Error(errRewrapReadKeyNodeMissing,
               fmt::format("{}: past maintainer not found {}", errRewrapReadKeyNodeMissing.text, nodeID.UUID()));
}

// Returns null for an unknown ID. The pointer leads into the tree itself, so it holds only as long
// as that entry does.
const collection::ACLNode* nodeOf(const collection::CollectionV2& collV2, const ID& id) {
  auto it = collV2.ACLTree.find(id);
  return it == collV2.ACLTree.end() ? nullptr : &it->second;
}

}  // namespace

// Opens the key even when the stated version is not among the keys, by trying each key in turn.
// With stated version 3 and keys 1 and 2, both are tried, and if 2 opens it the result is returned
// with a warning that expected 3 and used 2.
Result<std::string> rewrapUnwrapFSKWithAvailableKeyVersion(const ::collection::FSWrappedKey& wrapped,
                                                           const collection::PermissionRoleKey& keys,
                                                           const std::string& userID) {
  const auto stated = static_cast<std::int64_t>(wrapped.key_version());
  // With the stated version at hand this is the strict unwrap: that key first, then the others.
  if (collection::RoleKeyOfVersion(keys, stated)) return collection::UnwrapFSKWithKeyVersion(wrapped, keys, userID);

  // With no keys at all this error is what the caller gets; otherwise it is replaced by the error
  // of the last key tried.
  Error pending = collection::MissingDecryptKeyVersion(stated);
  for (const auto& [version, key] : keys) {
    // Each key is tried under its own version, not the stated one, which is already known to be
    // absent here.
    auto out = key.Unwrap(wrapped.wrapped_key(), static_cast<std::uint64_t>(version));
    if (!out) {
      pending = out.error();
      continue;
    }
    logging::UserField(userID)
        .WithField("expectedKeyVersion", stated)
        .WithField("actualWorkingKeyVersion", version)
        .Warn("missing keyVersion inside FSWrappedKey");
    return out;
  }
  return fail(std::move(pending));
}

// The two ways differ only when the keys lack the stated version; when they have it, the first
// ends in the same call as the second.
Result<std::string> rewrapUnwrapFSKWithOptions(const ::collection::FSWrappedKey& wrapped,
                                               const collection::PermissionRoleKey& keys, const std::string& userID,
                                               const RewrapContentTreeOptions& options) {
  if (options.EnableReadKeyFallbackResolution) return rewrapUnwrapFSKWithAvailableKeyVersion(wrapped, keys, userID);
  return collection::UnwrapFSKWithKeyVersion(wrapped, keys, userID);
}

// The requested node is tried first, so a record that is in order never reaches the search. After
// that the first node in tree order whose keys open the value wins, which relies on Unwrap failing
// for a key that does not match.
Result<rewrapReadKeyResolution> resolveRewrapReadKeys(const collection::CollectionV2& collV2,
                                                      const ID& requestedReadKeyNodeID,
                                                      const ::collection::FSWrappedKey& wrapped,
                                                      const std::string& trace, const std::string& userID) {
  const auto* requested = nodeOf(collV2, requestedReadKeyNodeID);
  if (requested) {
    auto plain = rewrapUnwrapFSKWithAvailableKeyVersion(wrapped, rewrapReaderKeysOf(*requested), userID);
    if (plain) return rewrapReadKeyResolution{requestedReadKeyNodeID, rewrapReaderKeysOf(*requested), std::move(*plain)};
  }
  // Separates a node that is not in the tree from one that is there but whose keys did not open
  // the value; the reason goes into the log and the result.
  const std::string reason(requested ? kFallbackRequestedNodeUnwrapFailed : kFallbackRequestedNodeMissing);
  for (const auto& [id, node] : collV2.ACLTree) {
    // This node's keys were already tried above.
    if (id == requestedReadKeyNodeID) continue;
    auto plain = rewrapUnwrapFSKWithAvailableKeyVersion(wrapped, rewrapReaderKeysOf(node), userID);
    if (!plain) continue;
    logging::UserField(userID)
        .WithField("event", "rewrap_read_key_fallback")
        .WithField("trace", trace)
        .WithField("requestedReadKeyNodeID", requestedReadKeyNodeID.UUID())
        .WithField("actualReadKeyNodeID", id.UUID())
        .WithField("wrappedKeyVersion", wrapped.key_version())
        .WithField("reason", reason)
        .Warn("rewrap read key fallback succeeded");
    return rewrapReadKeyResolution{id, rewrapReaderKeysOf(node), std::move(*plain), true, reason};
  }
  // An absent node is reported as such even though the other nodes were tried too, because the
  // caller derives the failure phase from this error.
  if (!requested) return fail(pastMaintainerMissing(requestedReadKeyNodeID));
  return fail(fmt::format("failed to unwrap with requested read key node {} or any fallback read key node",
                          requestedReadKeyNodeID.UUID()));
}

Result<rewrapReadKeyResolution> resolveRewrapReadKeysWithOptions(const collection::CollectionV2& collV2,
                                                                 const ID& requestedReadKeyNodeID,
                                                                 const ::collection::FSWrappedKey& wrapped,
                                                                 const std::string& trace, const std::string& userID,
                                                                 const RewrapContentTreeOptions& options) {
  if (options.EnableReadKeyFallbackResolution)
    return resolveRewrapReadKeys(collV2, requestedReadKeyNodeID, wrapped, trace, userID);
  // With the fallback off no other node is searched, so an absent node or a failed unwrap ends the
  // attempt, and the unwrap error is passed on unchanged.
  const auto* requested = nodeOf(collV2, requestedReadKeyNodeID);
  if (!requested) return fail(pastMaintainerMissing(requestedReadKeyNodeID));
  auto plain = collection::UnwrapFSKWithKeyVersion(wrapped, rewrapReaderKeysOf(*requested), userID);
  if (!plain) return std::unexpected(plain.error());
  return rewrapReadKeyResolution{requestedReadKeyNodeID, rewrapReaderKeysOf(*requested), std::move(*plain)};
}

// Returns the first wrapped key in block order, so if block 0 has none, block 1's is used. Null
// means that the file has no blocks or none with a wrapped key. The pointer leads into the file
// message and must not outlive it.
const ::collection::FSWrappedKey* rewrapFileProbeWrappedKey(const ::collection::FSMessage_File& file) {
  for (const auto& b : file.data())
    if (b.has_wrapped_key()) return &b.wrapped_key();
  return nullptr;
}

// Has three outcomes: the keys, a failure, or neither of the two when there is no wrapped key to
// probe.
rewrapFileReaderKeys rewrapFileOriginalReaderKeys(const collection::CollectionV2& collV2,
                                                  const ::collection::FSMessage_File& file, const ID& fileID,
                                                  const ID& parentDirID, const ID& newMaintainerID,
                                                  const std::string& trace, const std::string& userID,
                                                  const RewrapContentTreeOptions& options) {
  const ID readKeyNodeID = collection::ToID(file.read_key_node_id());
  const ID serverMaintainerID = collection::ToID(file.maintainer_id());
  auto failure = [&](std::string phase, Error err, std::uint64_t keyVersion) {
    return rewrapFileReaderKeys{std::nullopt, RewrapBuildFailure{.NodeID = fileID,
                                                                 .NodeType = "file",
                                                                 .Phase = std::move(phase),
                                                                 .Err = std::move(err),
                                                                 .ParentDirID = parentDirID,
                                                                 .ServerMaintainerID = serverMaintainerID,
                                                                 .ReadKeyNodeID = readKeyNodeID,
                                                                 .WrappedKeyVersion = keyVersion}};
  };

  if (!options.EnableReadKeyFallbackResolution) {
    // Nothing is unwrapped on this path, so keys that do not fit only show up later, when the
    // blocks are rewrapped.
    if (const auto* node = nodeOf(collV2, readKeyNodeID)) return {rewrapReaderKeysOf(*node), std::nullopt};
    // No wrapped key has been looked at yet, so the version is given as 0.
    return failure("missing_past_maintainer", Error(fmt::format("past maintainer not found {}", readKeyNodeID.UUID())),
                   0);
  }
  const auto* wrapped = rewrapFileProbeWrappedKey(file);
  if (!wrapped) return {};
  // One probe decides for the whole file. A block wrapped for some other node than the probed one
  // would fail later, because blocks are opened with these keys alone.
  auto resolved = resolveRewrapReadKeys(collV2, readKeyNodeID, *wrapped, trace, userID);
  if (!resolved) {
    // An absent node and a failed unwrap become different phases, so the failure list shows which
    // of the two happened.
    const bool missing = resolved.error().is(errRewrapReadKeyNodeMissing);
    return failure(missing ? "missing_past_maintainer" : "unwrap_file_block_key", resolved.error(),
                   wrapped->key_version());
  }
  if (resolved->usedFallback) {
    logging::UserField(userID)
        .WithField("trace", trace)
        .WithField("fileID", fileID.UUID())
        .WithField("serverMaintainerID", serverMaintainerID.UUID())
        .WithField("newMaintainerID", newMaintainerID.UUID())
        .WithField("requestedReadKeyNodeID", readKeyNodeID.UUID())
        .WithField("actualReadKeyNodeID", resolved->actualReadKeyNodeID.UUID())
        .WithField("wrappedKeyVersion", wrapped->key_version())
        .WithField("reason", resolved->fallbackReason)
        .Warn("rewrap file recovered with fallback read key node");
  }
  // Only the keys are passed on; the opened probe key is dropped, and its block is unwrapped again
  // with the others.
  return {std::move(resolved->readerKeys), std::nullopt};
}

}  // namespace zx::csclient
