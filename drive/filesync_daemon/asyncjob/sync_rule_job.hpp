#pragma once

// The sync-rule job: one change of the selective-sync rules of the user's collections, applied
// by the sync engine as a single stored job, tried at most twice. Its parts report node
// failures to the manager's failure queue; their texts make the attempt's error.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/asyncjob/job.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
class SyncRule;
}

namespace zx::asyncjob {

using collection::ID;

inline constexpr std::string_view kSyncRuleJobBucket = "syncRuleJob";
// The same text as the sync engine's error of that name: a timed-out syncer is retried silently.
inline constexpr std::string_view ErrSyncerTimedOut = "syncer is timed out";

// The new rules of each collection.
using SyncRulesMap = std::unordered_map<ID, std::vector<::collection::SyncRule>>;

// The sync engine's rule update; the job id is carried into its logs and its parts' reports.
using UpdateSyncRulesFunc =
    std::function<Status(const Context& ctx, const SyncRulesMap& syncRulesMap, const std::string& jobID)>;

// A rule as listings show it: "nodeID" (base64url) and "sync" ("true" or "false"; "false" for a
// rule without the flag).
struct ListedSyncRule {
  std::string NodeID;
  std::string Sync;
};

// A back-off as listings show it: "current" and "max" as duration text ("2s", "1m4s", "2m0s"),
// and "sleep_count".
struct RetryTime {
  std::string Current;
  std::string Max;
  std::int64_t SleepCount = 0;
};

// The one pending sync-rule job as listings show it.
struct ActiveSyncRuleJob {
  std::string JobID;                                                    // "job_id"
  std::map<std::string, std::vector<ListedSyncRule>> SyncRulesMap;      // "sync_rules_map", by base64url id
  std::string Status;                                                   // "status"
  std::string JobType;                                                  // "job_type"
  RetryTime Retry;                                                      // "retry_time"
  std::uint32_t MaxRetry = 0;                                           // "max_retry"
  std::string UserID;                                                   // "user_id"
  std::string Trace;                                                    // "trace"
};
void to_json(nlohmann::json& j, const ActiveSyncRuleJob& a);

class syncRuleJob final : public jobBase {
 public:
  syncRuleJob(SyncRulesMap rules, UpdateSyncRulesFunc body, std::string requestID, std::string trace,
              util::Backoff retryTime, std::string userID, const Context& parentCtx);
  ~syncRuleJob() override;

  logging::Entry LogEntry() const override;

  const SyncRulesMap& Rules() const { return rules_; }
  const UpdateSyncRulesFunc& Body() const { return body_; }
  // Whether the job holds rules for the collection.
  bool HoldsCollection(const ID& collID) const;

 private:
  const SyncRulesMap rules_;
  const UpdateSyncRulesFunc body_;
};

}  // namespace zx::asyncjob
