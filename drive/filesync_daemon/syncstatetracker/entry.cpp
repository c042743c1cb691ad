// The entries of the tracker and the results of its queries, with their JSON forms.

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/syncstatetracker/tree_node.hpp"

namespace zx::syncstatetracker {

std::string_view StatusText(State s) {
  switch (s) {
    case State::syncing: return Syncing;
    case State::synced: return Synced;
    case State::error: return ErrorStatus;
    case State::none: break;
  }
  return {};
}

ZembrixEntry TreeNode::Entry(std::string path) const {
  ZembrixEntry e;
  e.Pathname = std::move(path);
  if (hasIDs) {
    e.Cid = Cid.URLEncode();
    e.Eid = Eid.URLEncode();
  }
  e.SyncStatus = StatusText(SyncStatus);
  e.Shared = Shared;
  e.NumSyncingDescendants = NumSyncingDescendants;
  e.NumErrorDescendants = NumErrorDescendants;
  if (Error) e.Error = *Error;
  e.StreamDirection = StreamDirection;
  e.AvgProgress = AvgProgress;
  e.NumtotalBlocks = NumtotalBlocks;
  e.NumblocksProcessed = NumblocksProcessed;
  e.Trace = Trace;
  return e;
}

std::string SyncStatusInfo::String() const {
  std::string out;
  for (const auto& [path, entry] : StatusMap) out += path + ", ";
  return out;
}

void to_json(nlohmann::json& j, const ZembrixEntry& e) {
  nlohmann::json error;  // null without an error
  if (e.Error) {
    nlohmann::json items;  // null: an error reported without one
    if (e.Error->Details) {
      items = nlohmann::json::array();
      for (const auto& detail : *e.Error->Details) {
        items.push_back({{"detail", detail}, {"source", nlohmann::json::object()}});
      }
    }
    error = {{"errors", items}};
  }
  j = nlohmann::json{{"Pathname", e.Pathname},
                     {"Cid", e.Cid},
                     {"Eid", e.Eid},
                     {"SyncStatus", e.SyncStatus},
                     {"Shared", e.Shared},
                     {"NumSyncingDescendants", e.NumSyncingDescendants},
                     {"NumErrorDescendants", e.NumErrorDescendants},
                     {"Error", error},
                     {"StreamDirection", e.StreamDirection},
                     {"AvgProgress", e.AvgProgress},
                     {"NumtotalBlocks", e.NumtotalBlocks},
                     {"NumblocksProcessed", e.NumblocksProcessed},
                     {"Trace", e.Trace}};
}

void to_json(nlohmann::json& j, const SyncStatusInfo& info) {
  nlohmann::json map = nlohmann::json::object();
  for (const auto& [path, entry] : info.StatusMap) map[path] = entry;
  j = nlohmann::json{{"StatusMap", map}, {"NumSynced", info.NumSynced}};
}

SyncStatusOption WithExcludeSynced(bool flag) {
  return [flag](getSyncStatusOption& o) { o.excludeSynced = flag; };
}

}  // namespace zx::syncstatetracker
