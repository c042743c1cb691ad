/*
 * Answers three queries from a collection's node store and writes their results as JSON. Each
 * query gets the user's sync manager, has nodeStore fill a Held with the store, and fails as a
 * whole if either step does. The two list queries then spread the records over worker threads,
 * where a record that cannot be read is logged and left out, and finished ones are appended under
 * a mutex in no fixed order. The folder query also checks that the folder lies in the home folder
 * before it opens a store.
 */
#include "drive/filesync_daemon/webfetch/local_node_info.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/workers.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/webfetch/local_nodes.hpp"
#include "drive/filesync_daemon/webfetch/local_stores.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {
namespace {

namespace pfs = platform::fs;
using collection::ID;
using json = nlohmann::json;

// Collection id reported for a folder entry that has no node in the store.
constexpr std::string_view kZeroUUID = "00000000-0000-0000-0000-000000000000";

// One task per record would follow the size of the collection; twice the machine's threads
// keep the store busy without that.
std::size_t workers() { return 2 * std::max(1u, std::thread::hardware_concurrency()); }

const appdata::StoreNode& nodeOf(const localNodeInfo& info) {
  // The spelled-out return type keeps the lambda returning a reference. With a deduced type it
  // would return a copy, and the caller would get a reference to a temporary. The result is valid
  // as long as info is.
  return std::visit([](const auto& r) -> const appdata::StoreNode& { return r.Node; }, info);
}

// The path's native form with links resolved, for comparing folders element by element.
Result<std::filesystem::path> canonical(std::string_view path) {
  auto native = pfs::ToNative(path);
  if (!native) return fail(native.error());
  std::error_code ec;
  // A relative path is taken from the current directory. The overloads with an error code are used
  // so that a failure comes back as a Result and not as an exception.
  auto abs = std::filesystem::absolute(*native, ec);
  if (ec) return fail(ec.message());
  // Links are resolved in the part of the path that exists and the rest is kept as given, so a
  // path that does not exist is no error here.
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  if (ec) return fail(ec.message());
  return canon.lexically_normal();
}

// Whole elements only: "/home/al" does not hold "/home/alice".
Result<bool> inHomeFolder(std::string_view path) {
  auto home = osutil::GetHomeDir();
  if (!home) return fail(home.error());
  // With no home folder known, no path counts as inside it, and the callers refuse.
  if (home->empty()) return false;
  auto h = canonical(*home);
  if (!h) return fail(h.error());
  auto p = canonical(path);
  if (!p) return fail(p.error());
  std::filesystem::path folder = *h;
  // Iterating over "/home/al/" yields an empty last element, which would not match the "docs" of
  // "/home/al/docs".
  if (folder.filename().empty()) folder = folder.parent_path();  // a trailing separator
  auto [hi, pi] = std::mismatch(folder.begin(), folder.end(), p->begin(), p->end());
  // The path is inside when all of the home folder's elements were matched. For "/home/al" these
  // are "/", "home" and "al", so "/home/al/docs" passes, and so does the home folder itself.
  return hi == folder.end();
}

// Logs a failed lookup under the node's name and still returns the error, so that the caller can
// skip the record without logging it again.
Result<std::string> recordPath(appdata::SyncStoreI& store, const appdata::StoreNode& node, const std::string& userID) {
  auto path = store.GetNodePath(node.ID);
  if (!path)
    logging::UserField(userID).WithField("path", node.Name).WithError(path.error()).Error("");
  return path;
}

}  // namespace

std::string GetName(const localNodeInfo& info) { return nodeOf(info).Name; }
std::string GetNodeID(const localNodeInfo& info) { return nodeOf(info).ID.UUID(); }
std::string GetPath(const localNodeInfo& info) {
  return std::visit([](const auto& r) { return r.Path; }, info);
}

// The three record kinds share two keys; the third one, store_file, store_dir or store_link, shows
// which kind it is.
void to_json(json& j, const LocalFileNodeInfo& r) { j = json{{"store_node", r.Node}, {"path", r.Path}, {"store_file", r.File}}; }
void to_json(json& j, const LocalDirNodeInfo& r) { j = json{{"store_node", r.Node}, {"path", r.Path}, {"store_dir", r.Dir}}; }
void to_json(json& j, const LocalLinkNodeInfo& r) { j = json{{"store_node", r.Node}, {"path", r.Path}, {"store_link", r.Link}}; }

void to_json(json& j, const LocalNodesInfo& r) {
  // Empty lists are written as [] rather than left out.
  j = json{{"CollUUID", r.CollUUID},
           {"LocalDirNodes", r.LocalDirNodes.empty() ? json::array() : json(r.LocalDirNodes)},
           {"LocalLinkNodes", r.LocalLinkNodes.empty() ? json::array() : json(r.LocalLinkNodes)},
           {"LocalFileNodes", r.LocalFileNodes.empty() ? json::array() : json(r.LocalFileNodes)}};
}

// File, Dir and Link are all written whatever the node is. GetLocalNodeInfoWithAncestors fills the
// one that fits the node's type and leaves the other two at their defaults.
void to_json(json& j, const LocalNodeInfoWithAncestors& r) {
  j = json{{"Node", r.Node},
           {"Path", r.Path},
           {"Ancestors", r.Ancestors.empty() ? json::array() : json(r.Ancestors)},
           {"File", r.File},
           {"Dir", r.Dir},
           {"Link", r.Link}};
}

std::string DashboardNodeInfo::MarshalJSON() const {
  nlohmann::ordered_json j;
  j["user_root"] = UserRoot;
  j["name"] = Name;
  j["type"] = Type;
  j["coll_id"] = CollID;
  j["node_id"] = NodeID;
  // Starts as an object so that a record without sync-status entries gets {} and not null.
  json entries = json::object();
  for (const auto& [path, entry] : EntryStateTracker) entries[path] = entry;
  j["entry_state_tracker"] = std::move(entries);
  // The visitor converts whichever record the variant holds with that record's own to_json.
  j["local_node_info"] = std::visit([](const auto& r) { return json(r); }, LocalNodeInfo);
  return j.dump();
}

Result<LocalNodeInfoWithAncestors> GetLocalNodeInfoWithAncestors(cached::FilesyncUser& user, const ID& collID,
                                                                 const ID& nodeID) {
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  Held<appdata::SyncStoreI> held;
  if (auto s = nodeStore(user, **manager, collID, held); !s) return fail(s.error());
  auto& store = *held.store;
  auto node = store.GetNode(nodeID);
  if (!node) return fail(node.error());
  // A read error and an absent node are told apart: the lookup can succeed and still hold no node.
  if (!*node) return fail("node not found");
  auto path = store.GetNodePath(nodeID);
  if (!path) return fail(path.error());
  auto pathNodes = store.GetPathNodes(*path, user.UID());
  if (!pathNodes) return fail(pathNodes.error());
  LocalNodeInfoWithAncestors out;
  out.Node = **node;
  out.Path = *path;
  // The path's nodes run from the store's root down to the node itself, so the last one is
  // dropped: for Docs\Deep\a.txt the root, Docs and Deep remain. The root node has no ancestors.
  // The check for empty matters because end() - 1 is not valid on an empty list.
  if (!pathNodes->empty()) out.Ancestors.assign(pathNodes->begin(), pathNodes->end() - 1);
  // Logs the cause and returns it with the failed step put in front of its text.
  auto readFailed = [&](const Error& err, std::string_view what) {
    logging::UserField(user.UID()).WithError(err).Info("");
    return fail(err.wrap(std::string(what)));
  };
  switch (out.Node.FStype) {
    case ::collection::FILE: {
      auto f = store.GetFile(nodeID);
      if (!f) return readFailed(f.error(), "failed to get file");
      out.File = *f;
      break;
    }
    case ::collection::DIR: {
      auto d = store.GetDir(nodeID);
      if (!d) return readFailed(d.error(), "failed to get dir");
      out.Dir = *d;
      break;
    }
    case ::collection::LINK: {
      auto l = store.GetLink(nodeID);
      if (!l) return readFailed(l.error(), "failed to get link");
      out.Link = *l;
      break;
    }
    default:
      return fail(fmt::format("unknown node type {}", static_cast<int>(out.Node.FStype)));
  }
  return out;
}

Result<LocalNodesInfo> GetLocalNodesInfo(cached::FilesyncUser& user, const ID& collID) {
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  Held<appdata::SyncStoreI> held;
  if (auto s = nodeStore(user, **manager, collID, held); !s) return fail(s.error());
  auto nodes = held.store->GetNodes();
  // One more try, and only if the store was not already loaded from disk; a failure from a
  // reloaded store is final.
  if (!nodes && !held.reloaded) {
    // The running syncer may have let its store go meanwhile: read it from disk instead.
    if (collID == user.DefaultCollectionID())
      return fail(nodes.error().wrap("failed to retrieve node store from default collection"));
    auto type = (*manager)->ShouldSyncedToLocalDeviceFS(collID, collID);
    // A failed lookup of the sync type is answered like a collection whose sync is off.
    if (!type || *type == collection::SyncType::OFF) return fail(kSyncOff);
    auto reloaded = (*manager)->ReloadNodeStore(collID);
    if (!reloaded) return fail(reloaded.error());
    held.store = *reloaded;
    held.reloaded = true;
    nodes = held.store->GetNodes();
  }
  if (!nodes) return fail(nodes.error());
  // The workers address records by index, so the nodes are moved out of their map into a vector.
  std::vector<appdata::StoreNode> all;
  all.reserve(nodes->size());
  for (auto& [id, n] : *nodes) all.push_back(std::move(n));

  LocalNodesInfo out;
  out.CollUUID = collID.UUID();
  // One mutex for each list, so that records of different kinds do not wait for each other.
  std::mutex dirsMu, linksMu, filesMu;
  // Taken only after the possible reload above, which replaces held.store; an earlier reference
  // would still name the previous store.
  auto& store = *held.store;
  const std::string userID = user.UID();
  // The workers use locals by reference, so this relies on the call returning only when they have
  // finished. Each branch returns true, also for a skipped record, so that one failure does not
  // count against the others.
  ForEachOnWorkers(all.size(), workers(), [&](std::size_t, std::size_t i) {
    const auto& node = all[i];
    auto log = logging::UserField(userID);
    switch (node.FStype) {
      case ::collection::DIR: {
        // The comparison is case-sensitive and holds at any depth: "stash" is left out, "Stash" is
        // listed. Only the directory's own record is dropped; nodes beneath it are separate
        // records and are still listed.
        if (pfs::Base(node.Name) == "stash") return true;
        auto path = recordPath(store, node, userID);
        if (!path) return true;
        auto d = store.GetDir(node.ID);
        if (!d) {
          log.WithError(d.error()).Error("");
          return true;
        }
        // Locked only for the append, after the store reads, so that the reads can run side by
        // side.
        std::lock_guard lock(dirsMu);
        out.LocalDirNodes.push_back({node, *path, *d});
        return true;
      }
      case ::collection::LINK: {
        auto path = recordPath(store, node, userID);
        if (!path) return true;
        auto l = store.GetLink(node.ID);
        if (!l) {
          log.WithError(l.error()).Error("");
          return true;
        }
        std::lock_guard lock(linksMu);
        out.LocalLinkNodes.push_back({node, *path, *l});
        return true;
      }
      case ::collection::FILE: {
        auto path = recordPath(store, node, userID);
        if (!path) return true;
        auto f = store.GetFile(node.ID);
        if (!f) {
          log.WithError(f.error()).Error("");
          return true;
        }
        std::lock_guard lock(filesMu);
        out.LocalFileNodes.push_back({node, *path, *f});
        return true;
      }
      // An unknown type costs only its own record here, whereas the query for a single node fails
      // on it.
      default:
        log.WithField("err", "unknown node type").Error("");
        return true;
    }
  });
  return out;
}

Result<std::string> getChildFSType(const std::string& path) {
  // Links are resolved for this check, so an entry of the home folder that links to a place
  // outside it is refused before Stat.
  auto inHome = inHomeFolder(path);
  if (!inHome) return fail(inHome.error());
  if (!*inHome) return fail("child path is not in the home directory");
  auto info = pfs::Stat(path);
  if (!info) return fail(info.error());
  // Whatever is not a directory counts as "File".
  return std::string(info->is_dir ? "Directory" : "File");
}

Result<std::vector<std::string>> getDirEntryPathsFS(const std::string& dirPath) {
  auto inHome = inHomeFolder(dirPath);
  if (!inHome) return fail(inHome.error());
  if (!*inHome) return fail("directory path is not in the home directory");
  auto entries = pfs::ReadDir(dirPath);
  if (!entries) return fail(entries.error());
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::vector<std::string> out;
  out.reserve(entries->size());
  for (const auto& e : *entries) out.push_back(pfs::Join(dirPath, e.name));
  return out;
}

// Called from several workers at once with the same list. The record is built without the lock,
// which is held only for the append.
Status addNodeInfo(const localNodeInfo& info, const std::string& fsType, const std::string& collID,
                   cached::FilesyncUser& user, DashboardNodes& list) {
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  DashboardNodeInfo record;
  // Sync status is optional: with no tracker, or when the status cannot be read, the map stays
  // empty and the record is added all the same.
  if (auto* tracker = (*manager)->EntryStateTracker())
    if (auto status = tracker->GetSyncStatus(GetPath(info), false, 0, -1, true))
      record.EntryStateTracker = std::move(status->StatusMap);
  record.UserRoot = user.RootDirPath();
  record.Name = GetName(info);
  record.Type = fsType;
  record.CollID = collID;
  record.NodeID = GetNodeID(info);
  record.LocalNodeInfo = info;
  std::lock_guard lock(list.mu);
  list.Nodes.push_back(std::move(record));
  return {};
}

Result<std::vector<DashboardNodeInfo>> GetDashboardNodes(cached::FilesyncUser& user, const std::string& dirPath) {
  // Comes first so that a folder outside the home folder is refused before any lookup or store
  // access.
  auto paths = getDirEntryPathsFS(dirPath);
  if (!paths) return fail(paths.error());
  // The folder itself determines the collection, and that one store then serves all of its
  // entries.
  auto found = FindNodeHandler(user, dirPath, false);
  if (!found) return fail(found.error());
  auto collID = collection::UUIDToID(found->CollUUID);
  if (!collID) return fail(collID.error());
  auto manager = user.SyncManager();
  if (!manager) return fail(manager.error());
  Held<appdata::SyncStoreI> held;
  if (auto s = nodeStore(user, **manager, *collID, held); !s) return fail(s.error());
  auto& store = *held.store;
  const std::string userID = user.UID();
  const std::string folderColl = collID->UUID();
  DashboardNodes list;
  // Each path adds at most one record, so the appends under the lock need no reallocation.
  list.Nodes.reserve(paths->size());
  ForEachOnWorkers(paths->size(), workers(), [&](std::size_t, std::size_t i) {
    const std::string& path = (*paths)[i];
    auto log = logging::UserField(userID);
    auto type = getChildFSType(path);
    if (!type) {
      log.WithError(type.error()).Error("");
      return true;
    }
    auto node = store.GetNodeFromPath(path);
    if (!node) {
      log.WithError(node.error()).Error("");
      return true;
    }
    Status added;
    // The entry is on disk but unknown to the store. It is recorded as "File" even if it is a
    // folder, with the zero collection id and a node that carries only the name.
    if (!*node) {
      appdata::StoreNode bare;
      bare.Name = pfs::Base(path);
      added = addNodeInfo(LocalFileNodeInfo{bare, path, {}}, "File", std::string(kZeroUUID), user, list);
    } else {
      const auto& n = **node;
      switch (n.FStype) {
        case ::collection::FILE: {
          auto f = store.GetFile(n.ID);
          if (!f) {
            log.WithError(f.error()).Error("");
            return true;
          }
          // The type text comes from the disk, while the kind of record follows the store's node.
          added = addNodeInfo(LocalFileNodeInfo{n, path, *f}, *type, folderColl, user, list);
          break;
        }
        case ::collection::DIR: {
          auto d = store.GetDir(n.ID);
          if (!d) {
            log.WithError(d.error()).Error("");
            return true;
          }
          added = addNodeInfo(LocalDirNodeInfo{n, path, *d}, *type, folderColl, user, list);
          break;
        }
        case ::collection::LINK: {
          auto l = store.GetLink(n.ID);
          if (!l) {
            log.WithError(l.error()).Error("");
            return true;
          }
          // A link is reported with the id of the collection it points to, not with that of the
          // folder's collection.
          added = addNodeInfo(LocalLinkNodeInfo{n, path, *l}, *type, l->LinkedID.UUID(), user, list);
          break;
        }
        default:
          log.WithField("err", "unknown store node type").Error("");
          return true;
      }
    }
    if (!added) log.WithError(added.error()).Error("");
    return true;
  });
  // A member of a local object is not moved implicitly; without std::move the whole vector would
  // be copied.
  return std::move(list.Nodes);
}

}  // namespace zx::webfetch
