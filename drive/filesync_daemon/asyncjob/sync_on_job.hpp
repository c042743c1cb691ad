#pragma once

// Sync-on jobs: turning local sync on for a folder (or a collection's root) downloads its whole
// subtree, so it runs in the background, survives restarts in the bucket "syncOn" and is retried
// with back-off. A folder's job key begins with its ancestors' keys, so one cancel reaches a
// folder and everything tracked below it.

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/job.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::asyncjob {

using collection::ID;
using collection::PathNode;

inline constexpr std::string_view kSyncOnBucket = "syncOn";

// The sync engine's sync-on of one node; always called with resync true.
using SyncOnFunc = std::function<Status(const Context& ctx, const ID& collID, const ID& nodeID, bool resync,
                                        const std::string& trace)>;

// base64url(coll) then "*" and base64url of each ancestor's id, then "*" and base64url(node).
std::string UUIDKey(const ID& collID, const ID& nodeID, const std::vector<PathNode>& pathNodes);

struct SyncOnJobID {
  ID collID;
  ID nodeID;
  std::vector<PathNode> ancestors;  // only their ids are set
};
// Splits a key at every "*": "corrupted key: %v" with fewer than two parts.
Result<SyncOnJobID> ParseID(std::string_view key);
// Whether the key is of the collection and ends with the node.
bool SyncOnJobIDMatch(std::string_view key, const ID& collID, const ID& nodeID);

class SyncOnJob final : public jobBase {
 public:
  SyncOnJob(SyncOnJobID id, SyncOnFunc body, std::string trace, std::string requestID, util::Backoff retryTime,
            std::uint32_t maxRetry, std::string userID, const Context& parentCtx);

  logging::Entry LogEntry() const override;

  const ID& CollID() const { return id_.collID; }
  const ID& NodeID() const { return id_.nodeID; }
  const std::vector<PathNode>& NodeAncestors() const { return id_.ancestors; }
  const SyncOnFunc& Body() const { return body_; }

 private:
  const SyncOnJobID id_;
  const SyncOnFunc body_;
};

}  // namespace zx::asyncjob
