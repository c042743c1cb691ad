// The one-time conversion of every device's stored selective-sync map from the older key form
// (lower-cased base64url ids, which can merge two ids) to UUID text, then the backend's own
// migration and the user's flag.

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>
#include <optional>

#include "common/concurrent_map.hpp"
#include "common/task_group.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/sync_map_migration.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace {

using V1Map = ConcurrentMap<std::string, bool>;

void convertDirs(const std::map<std::string, bool>& v0, const ID& collID, const collection::IndexedSnapshot& snap,
                 V1Map& v1) {
  for (const auto& [dirID, dir] : snap.Dirs)
    if (auto it = v0.find(CreateSyncerMapKeyV0(collID, dirID)); it != v0.end())
      v1.Store(CreateSyncerMapKeyV1(collID, dirID), it->second);
}

// A linked collection's own rules: its root's and its directories'.
Status convertLink(csclient::CSClientI& ws, const collection::LinkRecord& link, const std::map<std::string, bool>& v0,
                   V1Map& v1) {
  ID collID;
  const auto& raw = link.linked_collection_id();
  std::copy_n(raw.begin(), std::min<std::size_t>(raw.size(), ID::size()), collID.data());
  auto coll = ws.FetchCollection(collID);
  if (!coll) return fail(coll.error());
  if (auto it = v0.find(CreateSyncerMapKeyV0(collID, collID)); it != v0.end())
    v1.Store(CreateSyncerMapKeyV1(collID, collID), it->second);
  auto keys = (*coll)->GetKeys();
  if (!keys) return fail("the linked collection has no keys");
  auto snap = ws.Snapshot(collID, {}, *keys, false, false, false);
  if (!snap) return fail(snap.error());
  convertDirs(v0, collID, *snap, v1);
  return {};
}

}  // namespace

Status SyncMapMigrationProcess(csclient::BackendHTTPClientI& backend, csclient::CSClientI& ws,
                               const std::vector<csclient::DeviceInfo>& devices,
                               const collection::CollectionI& defaultColl) {
  const std::string userID = ws.GetUserID();
  const ID defaultID = defaultColl.GetID();
  auto keys = defaultColl.GetKeys();
  if (!keys) return fail("the default collection has no keys");
  auto snap = ws.Snapshot(defaultID, {}, *keys, false, false, false);
  if (!snap) return fail(snap.error());
  for (const auto& device : devices) {
    auto v0 = backend.GetSyncMap(device.DeviceID);
    if (!v0) return fail(v0.error());
    logging::UserField(userID).WithField("rules", nlohmann::json(*v0).dump()).Info("sync rules");
    V1Map v1;
    convertDirs(*v0, defaultID, *snap, v1);
    std::mutex failedMu;
    std::optional<Error> failed;
    {
      TaskGroup links;
      for (const auto& [linkID, link] : snap->Links)
        links.Spawn("sm-migrate-link", [&, link = link] {
          if (auto converted = convertLink(ws, *link, *v0, v1); !converted) {
            std::lock_guard lock(failedMu);
            if (!failed) failed = converted.error();
          }
        });
      links.Join();
    }
    if (failed)
      logging::UserField(userID)
          .WithField("err", *failed)
          .WithField("deviceID", device.DeviceID)
          .Error("failed to convert Sync Map Key from V0 to V1 for device");
    std::map<std::string, bool> converted;
    for (auto& [key, value] : v1.Snapshot()) converted[key] = value;
    logging::UserField(userID).WithField("map", nlohmann::json(converted).dump())
        .Info(" map update for backend sync migration ");
    if (auto stored = backend.FixSyncMapV1(converted, device.DeviceID); !stored) return stored;
  }
  auto migrated = backend.MigrateSyncMap(userID);
  // A backend that has migrated this user before answers CONFLICT: the work is done.
  if (migrated || migrated.error().message().find("CONFLICT") != std::string::npos)
    return backend.SetMigrationFlag(true);
  logging::UserField(userID).WithField("err", migrated.error()).Error("failed to migrate sync rules in backend");
  return migrated;
}

Status migrateSyncMapsOnce(csclient::BackendHTTPClientI& backend, csclient::CSClientI& ws,
                           const collection::CollectionI& defaultColl) {
  const std::string userID = ws.GetUserID();
  auto flag = backend.GetMigrationFlag();
  if (!flag) return fail(flag.error());
  logging::UserField(userID).WithField("migrationFlag", *flag).Info("");
  if (*flag) return {};
  auto devices = backend.GetUsersDevicesKeys(userID);
  if (!devices) return fail(devices.error());
  bool anyRules = false;
  for (const auto& device : *devices) {
    auto rules = backend.GetSyncMap(device.DeviceID);
    if (!rules) return fail(rules.error());
    if (!rules->empty()) {
      anyRules = true;
      break;
    }
  }
  if (!anyRules) return backend.SetMigrationFlag(true);
  if (auto done = SyncMapMigrationProcess(backend, ws, *devices, defaultColl); !done) {
    logging::UserField(userID).WithField("err", done.error()).Error("failed to migrate sync rules");
    return done;
  }
  return {};
}

}  // namespace zx::filesync
