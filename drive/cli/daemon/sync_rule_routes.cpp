// Selective-sync rule changes: the web application's rule map, and the single folder that the
// command line switches on and the bulk uploader switches off. Each is recorded as a sync-rule
// job of the user's syncer manager, which stores the rules on the server and applies them here.

#include <map>

#include <nlohmann/json.hpp>

#include "drive/cli/daemon/handlers.hpp"
#include "drive/cli/daemon/params.hpp"
#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/cached/syncer_manager.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/random.hpp"
#include "proto/collections.pb.h"

namespace zx::daemon {
namespace {

using collection::ID;

constexpr std::string_view kSyncOffByAdmin = "Sync option is off by admin";

// The web application's JSON body.
struct SyncRulesInput {
  std::string NodeID;  // "node_id", UUID text
  bool Sync = false;   // "sync"
};
struct SyncRulesUpdateRequest {
  std::string UID;                                                    // "uid"
  std::map<std::string, std::vector<SyncRulesInput>> SyncRulesMap;  // "syncRulesMap"
  std::string RequestID;                                              // "request_id"
};

void from_json(const nlohmann::json& j, SyncRulesInput& in) {
  (void)j.get_ref<const nlohmann::json::object_t&>();  // a rule that is no object is refused
  if (auto it = j.find("node_id"); it != j.end() && !it->is_null()) it->get_to(in.NodeID);
  if (auto it = j.find("sync"); it != j.end() && !it->is_null()) it->get_to(in.Sync);
}
void from_json(const nlohmann::json& j, SyncRulesUpdateRequest& r) {
  if (auto it = j.find("uid"); it != j.end() && !it->is_null()) it->get_to(r.UID);
  if (auto it = j.find("syncRulesMap"); it != j.end() && !it->is_null()) it->get_to(r.SyncRulesMap);
  if (auto it = j.find("request_id"); it != j.end() && !it->is_null()) it->get_to(r.RequestID);
}

Result<SyncRulesUpdateRequest> decodeSyncRulesUpdate(std::string_view body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (!j.is_object()) return fail("the request is not a JSON object");
    return j.get<SyncRulesUpdateRequest>();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

::collection::SyncRule syncRule(const ID& nodeID, bool sync) {
  ::collection::SyncRule rule;
  rule.set_node_id(std::string(nodeID.view()));
  rule.set_sync(sync);
  return rule;
}

// The user's syncer manager, or the answer that ends the request: the lookup's error, or the
// notice that the administrator keeps the user from syncing (then nothing is recorded).
std::expected<std::shared_ptr<cached::SyncManagerI>, HandlerResult> syncing(
    Result<std::shared_ptr<cached::SyncManagerI>> manager) {
  if (!manager) return std::unexpected(HandlerResult(asIs(manager.error())));
  if (!(*manager)->ShouldSync()) return std::unexpected(HandlerResult(textResponse{std::string(kSyncOffByAdmin)}));
  return *manager;
}

// Records the rules as a job of the manager: its job id is the request id, or 8 random hex
// digits without one.
HandlerResult trackSyncRules(cached::SyncManagerI& manager, const std::string& uid,
                             const asyncjob::SyncRulesMap& rules, const std::string& requestID) {
  const std::string jobID = requestID.empty() ? util::RandString(8, uid) : requestID;
  const std::string trace = jobID + "-localSyncRuleUpdate";
  if (auto st = manager.TracksyncRuleJob(rules, jobID, trace); !st) return asIs(st.error());
  return textResponse{"OK"};
}

// "uid", "collid" and "dirid" (400 each), then the user: one folder's rule, recorded with the
// request id (400 when it holds a line break).
HandlerResult trackFolderRule(Request& r, Env& env, bool sync, const std::string& requestID) {
  auto u = readUserWithIDs(r, env, {"collid", "dirid"});
  if (!u) return std::unexpected(u.error());
  if (auto st = CheckBadUserInput(requestID); !st) return badRequest(st.error());
  auto manager = syncing(u->user->SyncManager());
  if (!manager) return std::move(manager.error());
  return trackSyncRules(**manager, u->uid, {{u->ids[0], {syncRule(u->ids[1], sync)}}}, requestID);
}

}  // namespace

HandlerResult localSyncRuleUpdate(Request& r, Env& env) {
  auto req = decodeSyncRulesUpdate(r.http().body_bytes());
  if (!req) return badRequest(req.error());
  auto manager = syncing(getUserSyncManager(env.UserStore(), req->UID));
  if (!manager) return std::move(manager.error());

  asyncjob::SyncRulesMap rules;
  for (const auto& [collText, inputs] : req->SyncRulesMap) {
    auto collID = collection::UUIDToID(collText);
    if (!collID) return asIs(collID.error());
    auto& collRules = rules[*collID];
    for (const auto& input : inputs) {
      auto nodeID = collection::UUIDToID(input.NodeID);
      if (!nodeID) {
        logging::UserField(req->UID).WithError(nodeID.error()).Error("failed to cast node id");
        continue;
      }
      collRules.push_back(syncRule(*nodeID, input.Sync));
    }
  }
  return trackSyncRules(**manager, req->UID, rules, req->RequestID);
}

HandlerResult localSyncStop(Request& r, Env& env) {
  // Without local sync no folder of the user's is kept on this device: nothing to switch off.
  if (!env.Config().LocalSync()) return textResponse{"OK"};
  return trackFolderRule(r, env, false, "");
}

HandlerResult localSyncStart(Request& r, Env& env) {
  if (!env.Config().LocalSync()) return badRequest(Error("local sync is disabled"));
  return trackFolderRule(r, env, true, std::string(r.Value("request_id")));
}

}  // namespace zx::daemon
