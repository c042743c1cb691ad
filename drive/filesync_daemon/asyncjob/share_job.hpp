#pragma once

// Share jobs: sharing a node can touch many access-control nodes, so it runs in the background,
// survives restarts in the bucket "sharePending" and is retried with back-off.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/job.hpp"
#include "drive/filesync_daemon/asyncjob/progress.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"

namespace zx::csclient {
class CSClientI;
}

namespace zx::asyncjob {

using collection::ID;

inline constexpr std::string_view kSharePendingBucket = "sharePending";

using ShareeRoles = std::map<std::string, collection::FSRoles>;

// The sharing itself, handed in by the user store: none means the share is complete. It may
// set the counter's maximum and advance it.
using ShareACLNodesFunc = std::function<Status(
    const Context& ctx, collection::ProgressBar& bar, csclient::CSClientI& ws, const ID& collID, const ID& nodeID,
    const std::string& nodeName, const std::vector<std::string>& sharees, const collection::FSRoles& roles,
    const ShareeRoles& rolesBySharee, const std::string& expiration)>;

// "b64url(coll)*b64url(node)", 49 characters.
std::string newSharingJobKey(const ID& collID, const ID& nodeID);
// The two ids of a key: "corrupted key: %v" unless it has exactly two parts.
Result<std::pair<ID, ID>> getSharingJobID(std::string_view key);

// The stored record, under the key in "sharePending".
struct shareJobVal {
  std::string RequestID;
  ID CollID;
  ID NodeID;
  std::string NodeName;
  collection::FSRoles Roles;
  std::vector<std::string> Sharees;
  ShareeRoles RolesBySharee;
  std::string Expiration;
};

// One pending share as the local interface lists it.
struct PendingShare {
  std::string CollID;  // "coll_id", base64url
  std::string NodeID;  // "node_id", base64url
  std::string NodeName;
  std::string Permission;  // "View Only", "Read Only", "Edit", "Edit & Share" or "Invalid permission"
  std::vector<std::string> Sharees;
  std::string Expiration;
  double Percentage = 0;  // 0 to 1
};
void to_json(nlohmann::json& j, const PendingShare& p);

class shareJob final : public jobBase {
 public:
  shareJob(shareJobVal val, ShareACLNodesFunc body, util::Backoff retryTime, std::uint32_t maxRetry,
           std::string userID, const Context& parentCtx);

  logging::Entry LogEntry() const override;

  const shareJobVal& Val() const { return val_; }
  const ShareACLNodesFunc& Body() const { return body_; }
  // The current attempt's counter; a reset starts a new one.
  std::shared_ptr<SilentProgress> Bar() const;

 private:
  void onReset() override;

  const shareJobVal val_;
  const ShareACLNodesFunc body_;
  std::atomic<std::shared_ptr<SilentProgress>> bar_;
};

}  // namespace zx::asyncjob
