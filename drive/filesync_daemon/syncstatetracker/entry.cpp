// The entries of the tracker and the results of its queries, with their JSON forms.

#include <nlohmann/json.hpp>

#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"

namespace zx::syncstatetracker {

ZembrixEntry ZembrixEntry::Copy() const {
  ZembrixEntry c;
  c.Pathname = Pathname;
  c.Cid = Cid;
  c.Eid = Eid;
  c.SyncStatus = SyncStatus;
  c.Shared = Shared;
  c.NumSyncingDescendants = NumSyncingDescendants;
  c.NumErrorDescendants = NumErrorDescendants;
  c.Error = Error;
  c.StreamDirection = StreamDirection;
  c.AvgProgress = AvgProgress;
  c.NumtotalBlocks = NumtotalBlocks;
  c.NumblocksProcessed = NumblocksProcessed;
  c.Trace = Trace;
  return c;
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
