// The path phase: every directory's path from the snapshot's top by climbing its parents, then
// the paths of files and links from their directories'. Each kind runs on the worker pool.

#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/winpath.hpp"
#include "drive/cli/list_node/steps.hpp"
#include "proto/collections.pb.h"

namespace zx::cli::list_node {

namespace pb = ::collection;
using collection::ID;

namespace {

// One path task per entry of the snapshot map; `pathOf` gives the entry's path, or nothing
// when it reported a failure to the phase.
template <class Map, class PathOf>
NodeTextMap pathsOf(const Map& entries, const PathOf& pathOf) {
  std::vector<typename Map::const_pointer> list;
  list.reserve(entries.size());
  for (const auto& kv : entries) list.push_back(&kv);
  std::mutex mu;
  NodeTextMap out;
  out.reserve(entries.size());
  Phase phase;
  phase.Run(list.size(), [&](std::size_t i) {
    const auto& [id, value] = *list[i];
    const std::string uuid = id.UUID();
    auto path = pathOf(id, uuid, value, phase);
    if (!path) return;
    std::lock_guard lock(mu);
    out.insert_or_assign(uuid, std::move(*path));
  });
  return out;
}

const std::string* find(const NodeTextMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Climbs while the parent is a named directory of the snapshot. The parent links come from the
// server; a loop in them would climb for ever, so a directory met before ends the climb.
std::string buildDirRelativePath(const collection::IndexedSnapshot& snap, const NodeTextMap& dirsName, const ID& dirID,
                                 std::string path, ID parentID, const logging::Entry& log) {
  std::unordered_set<ID> met{dirID};
  while (true) {
    const auto* parent = snap.GetDir(parentID);
    if (!parent) return path;
    const auto* name = find(dirsName, parentID.UUID());
    if (!name) return path;
    if (!met.insert(parentID).second) {
      log.WithField("parentUUID", parentID.UUID()).Error("parent ids of the snapshot form a loop in buildDirRelativePath");
      return path;
    }
    path = winpath::join({*name, path});
    parentID = collection::ToID(parent->parent_id());
  }
}

NodeTextMap buildDirsRelativePath(const collection::IndexedSnapshot& snap, const IDToName& names) {
  const auto userLog = logging::UserField(snap.UserID());
  return pathsOf(snap.Dirs, [&](const ID& id, const std::string& uuid, const auto& dir, Phase&) -> std::optional<std::string> {
    const auto log = userLog.WithField("dirID", id.String()).WithField("dirUUID", uuid);
    std::string name;
    if (const auto* found = find(names.DirsName, uuid)) {
      name = *found;
    } else {
      log.Error("dir not found in idToDirName in buildDirsRelativePath");
    }
    return buildDirRelativePath(snap, names.DirsName, id, winpath::join({name}), collection::ToID(dir->parent_id()), log);
  });
}

NodeTextMap buildFileRelativePath(const collection::IndexedSnapshot& snap, const IDToName& names,
                                  const NodeTextMap& dirPaths) {
  const auto userLog = logging::UserField(snap.UserID());
  return pathsOf(snap.Files, [&](const ID&, const std::string& uuid, const auto& index, Phase& phase) -> std::optional<std::string> {
    const auto log = userLog.WithField("fileUUID", uuid);
    if (index.Versions.empty() || !index.Versions.front()) {
      phase.Fatal(log, "file has no versions");
      return std::nullopt;
    }
    std::string name;
    if (const auto* found = find(names.FilesName, uuid)) {
      name = *found;
    } else {
      log.Error("file not found in idToFileName");
    }
    const auto* dirPath = find(dirPaths, collection::ToID(index.Versions.front()->parent_id()).UUID());
    if (!dirPath) {
      phase.Fatal(log, "parent dir not found in dirsRelativePath");
      return std::nullopt;
    }
    return winpath::join({*dirPath, name});
  });
}

NodeTextMap buildLinkRelativePath(const collection::IndexedSnapshot& snap, const IDToName& names,
                                  const NodeTextMap& dirPaths) {
  const auto userLog = logging::UserField(snap.UserID());
  return pathsOf(snap.Links, [&](const ID&, const std::string& uuid, const auto& link, Phase& phase) -> std::optional<std::string> {
    const auto log = userLog.WithField("linkUUID", uuid);
    const auto* name = find(names.LinksName, uuid);
    if (!name) {
      phase.Fatal(log, "link not found in idToLinkName");
      return std::nullopt;
    }
    const ID parentID = collection::ToID(link->parent_id());
    const auto* dirPath = find(dirPaths, parentID.UUID());
    if (!dirPath) {
      phase.Fatal(log.WithField("link_ParentID", parentID.UUID()), "parent dir not found in dirsRelativePath");
      return std::nullopt;
    }
    return winpath::join({*dirPath, *name});
  });
}

}  // namespace

IDtoRelativePath buildIDToRelativePaths(const collection::IndexedSnapshot& snap, const IDToName& names,
                                        std::string_view filter) {
  IDtoRelativePath out;
  out.DirIDtoRelativePath = buildDirsRelativePath(snap, names);
  if (filter.find("FILE") != std::string_view::npos)
    out.FileIDtoRelativePath = buildFileRelativePath(snap, names, out.DirIDtoRelativePath);
  if (filter.find("LINK") != std::string_view::npos)
    out.LinkIDtoRelativePath = buildLinkRelativePath(snap, names, out.DirIDtoRelativePath);
  return out;
}

}  // namespace zx::cli::list_node
