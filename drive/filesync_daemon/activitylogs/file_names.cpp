// Readable names for log entries: from the keys in the entry's own metadata where possible,
// else from the collection's decrypted snapshot. Names are decrypted content, so the logs
// here carry ids and indexes only.

#include <memory>
#include <unordered_map>

#include "drive/filesync_daemon/activitylogs/decrypt_logs.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/snapshot_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::activitylogs {

namespace pb = ::collection;
using logging::UserField;

namespace {

// Snapshots are read whole, deleted entries and every version included, without blocks.
constexpr std::uint64_t kSnapshotPageLimit = 5000;

logging::Entry entryLog(std::string_view userID, const LogEntry& entry) {
  return UserField(std::string(userID))
      .WithField("collectionID", entry.CollID)
      .WithField("idx", entry.Idx)
      .WithField("globalIdx", entry.GlobalIdx);
}

AddedData named(std::string fileName, bool isShared, std::string type) {
  AddedData d;
  d.FileName = std::move(fileName);
  d.IsShared = isShared;
  d.Type = std::move(type);
  return d;
}

}  // namespace

// Tries the entry's own keys and writes `AddedData` only just before returning success, so an
// entry that fails is left as it was for the snapshot pass. Success does not imply a name: a
// collection that is absent, or of a protocol version other than 1 or 2, gives an empty `FileName`
// with the type and shared flag still set.
Status addFileNamesUsingMetadata(cmonitor::CollectionsMonitorI& cm, LogEntry& entry, std::string_view userID) {
  if (entry.Metadata.Nodes.empty()) return fail("log entry has no nodes");
  auto collID = collection::Base64URLIDToID(entry.CollID);
  if (!collID) return fail(collID.error());
  const Node& node = entry.Metadata.Nodes[0];
  const auto colls = cm.Collections();
  std::string name;
  // Not treated as an error: a failure would only send the entry to the snapshot pass, which needs
  // the cached collection too.
  if (auto found = colls.find(*collID); found == colls.end() || !found->second) {
    entryLog(userID, entry).Debug("no access to this collection to decrypt its log entry names");
  } else {
    const auto& coll = *found->second;
    switch (coll.ProtocolVersion()) {
      case 1: {
        if (node.ParentDirKey.WrappedKey.empty()) return fail(ErrorNoParentDirWrappedKey);
        static const collection::PermissionRoleKey noKeys;
        const auto keys = coll.GetKeys();
        auto opened = DecryptLogEntryUsingParentDirKey(node.Name, node.ParentDirKey.WrappedKey,
                                                       node.ParentDirKey.KeyVersion, keys ? keys->ReaderKeys : noKeys,
                                                       userID);
        if (!opened) return fail(opened.error());
        name = std::move(*opened);
        break;
      }
      case 2: {
        auto opened = AddFileNamesUsingMetadataV2(coll, entry, userID);
        if (!opened) return fail(opened.error());
        // An entry about an ACL node, or a node that is its own read-key node, counts as a shared
        // directory whichever collection holds it. Returning here keeps the general assignment
        // below from overwriting that with the node's type.
        if (opened->FromACLNode || node.ReadKeyNodeID == node.ID) {
          entry.Metadata.AddedData = named(std::move(opened->Name), true, std::string(dirType));
          return {};
        }
        name = std::move(opened->Name);
        break;
      }
      default:
        break;
    }
  }
  // Shared means any collection but the default one: a file in the default collection gets false,
  // one in another collection gets true.
  entry.Metadata.AddedData = named(std::move(name), *collID != cm.DefaultCollectionID(), node.Type);
  return {};
}

// Works through the entries in order, changing them through their pointers, and skips one it
// cannot name without touching its `AddedData`. An entry passes three stages: choose the node id,
// get the collection's snapshot from the local map or the server, and look the node up. The checks
// ahead of the request store nothing in the map, so their warnings repeat for each entry
// concerned.
void addFileNamesUsingSnapshots(csclient::Client& ws, const cmonitor::CollectionMap& collections,
                                const std::vector<LogEntry*>& entries, const collection::ID& defaultCollectionID) {
  const std::string userID = ws.GetUserID();
  // A collection whose snapshot could not be had maps to nullptr, so it is asked for once.
  std::unordered_map<collection::ID, std::shared_ptr<const collection::DecryptedSnapshot>> snapshots;
  auto find = [&](const collection::ID& id) -> const collection::CollectionI* {
    auto it = collections.find(id);
    return it == collections.end() ? nullptr : it->second.get();
  };

  for (LogEntry* entry : entries) {
    auto log = entryLog(userID, *entry);
    auto collID = collection::Base64URLIDToID(entry->CollID);
    if (!collID) {
      log.Warn("Error parsing log collection id");
      continue;
    }
    std::string nodeIDText;
    if (!entry->Metadata.Nodes.empty()) {
      nodeIDText = entry->Metadata.Nodes[0].ID;
    } else if (entry->Action != "update_collection") {
      // With no node to look up, the entry is named after its whole collection. A version 1
      // collection without `RootDirInfo` matches neither naming branch, and the entry stays
      // unnamed.
      const auto* coll = find(*collID);
      if (!coll) {
        log.WithField("nodeCollID", collID->UUID()).Debug("Collection not cached");
      } else if (const auto* v1 = collection::ToV1(*coll); v1 && v1->RootDirInfo) {
        entry->Metadata.AddedData = named(v1->RootDirInfo->Name, false, "");
      } else if (coll->ProtocolVersion() == 2) {
        entry->Metadata.AddedData = named(coll->CollectionName(), false, "");
      }
      continue;
    } else {
      const auto& info = entry->Metadata.Info;
      auto it = info.find("node_id");
      // An `update_collection` entry without nodes is expected to carry its node id in `Info`; an
      // absent value and one that is not text are handled alike.
      auto text = it == info.end() ? std::nullopt : AsText(it->second);
      if (!text) {
        log.Warn("Error parsing log node_id");
        continue;
      }
      nodeIDText = std::move(*text);
    }
    auto nodeID = collection::UUIDToID(nodeIDText);
    if (!nodeID) {
      log.WithField("err", nodeID.error()).Warn("Error parsing node id");
      continue;
    }

    auto snap = snapshots.find(*collID);
    if (snap == snapshots.end()) {
      const auto* coll = find(*collID);
      if (!coll) {
        log.WithField("nodeCollID", collID->UUID()).Warn("Collection not cached");
        continue;
      }
      if (coll->ProtocolVersion() == 2) {
        log.Warn("Log was not able to add name using parent dir key. This should not be reached for collection V2.");
        continue;
      }
      if (coll->ProtocolVersion() != 1) {
        log.WithField("protocolVersion", coll->ProtocolVersion()).Warn("log entry of a collection of an unknown protocol version");
        continue;
      }
      const auto* v1 = collection::ToV1(*coll);
      if (!v1) continue;
      // Comes before the request, so a collection without a reader key costs no round trip, and
      // `*v1->Keys` below is not reached with a null pointer.
      if (!v1->Keys || !v1->Keys->ReaderKey(-1)) {
        log.Warn("No reader key");
        continue;
      }
      // Stays null when the fetch or the parse fails, and null is stored all the same. Three
      // entries of a collection whose fetch fails thus make one request and one error line, and
      // all three stay unnamed.
      std::shared_ptr<const collection::DecryptedSnapshot> decrypted;
      auto fetched = ws.SnapshotWithLimit(*collID, {}, *v1->Keys, true, true, true, kSnapshotPageLimit);
      if (!fetched) {
        log.WithField("err", fetched.error()).WithField("nodeCollID", collID->UUID()).Error("Failed to fetch snapshot");
      } else if (auto parsed = collection::ParseSnapshot(*v1, *fetched, userID); !parsed) {
        log.WithField("err", parsed.error()).WithField("nodeCollID", collID->UUID()).Error("Failed to decrypt snapshot");
      } else {
        decrypted = std::make_shared<const collection::DecryptedSnapshot>(std::move(*parsed));
      }
      snap = snapshots.emplace(*collID, std::move(decrypted)).first;
    }
    if (!snap->second) continue;

    const collection::NodeI* node = snap->second->GetNode(*nodeID);
    if (!node) {
      log.WithField("nodeCollID", collID->UUID())
          .WithField("nodeID", nodeID->UUID())
          .Error("Unable to get node info; no permission or not cached");
      continue;
    }
    // A link counts as shared even in the default collection; other nodes do so only outside it.
    AddedData d = named(node->GetName(), node->GetType() == pb::LINK || *collID != defaultCollectionID,
                        collection::EnumText(pb::FSType_descriptor(), node->GetType()));
    // Only names found through a snapshot carry a `Path`; those from metadata leave it as
    // constructed.
    for (auto& p : collection::PathToNode(*node, false)) d.Path.push_back(std::move(p));
    entry->Metadata.AddedData = std::move(d);
  }
}

// The vector is not resized while `fromSnapshots` points into it, so the pointers hold until the
// return. Adding or removing entries in between could leave them dangling.
std::vector<LogEntry> AddLogMetadata(std::vector<LogEntry> entries, cmonitor::CollectionsMonitorI& cm,
                                     csclient::Client& ws) {
  const std::string userID = ws.GetUserID();
  std::vector<LogEntry*> fromSnapshots;
  for (auto& entry : entries) {
    // Either condition rules out the metadata route, which takes the name from `Nodes[0]`.
    if (entry.Metadata.Version == 0 || entry.Metadata.Nodes.empty()) {
      fromSnapshots.push_back(&entry);
      continue;
    }
    if (auto st = addFileNamesUsingMetadata(cm, entry, userID); !st) {
      entryLog(userID, entry).WithField("err", st.error()).Error("Failed to add file name for logs using metadata");
      // The second chance helps protocol 1 only: for an entry with nodes in a version 2
      // collection, the snapshot pass stops at a warning.
      fromSnapshots.push_back(&entry);
    }
  }
  if (!fromSnapshots.empty()) addFileNamesUsingSnapshots(ws, cm.Collections(), fromSnapshots, cm.DefaultCollectionID());
  return entries;
}

}  // namespace zx::activitylogs
