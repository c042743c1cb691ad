// The shared, locked, read-only and view-only marks of paths, moved and dropped with their
// subtrees.

#include <nlohmann/json.hpp>

#include "common/winpath.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::usercontext {

// The pointers are borrowed from this object's members, so the list must not outlive it. A name
// missing here can't be listed by type.
std::vector<std::pair<IconStateType, IndexedPathSet*>> UserTrackers::iconCaches() const {
  return {{"shared", PathToIsShared.get()},
          {"locked", PathToIsLocked.get()},
          {"read_only", PathToIsReadOnly.get()},
          {"view_only", PathToIsViewOnly.get()}};
}

// Folds the path once for all four caches. Each cache gives up its subtree under its own lock, so
// between two turns another thread can find a path gone from one cache and still present in the
// next.
void UserTrackers::RemovePathFromIconCaches(const std::string& path, const zx::log::Entry& logEntry) {
  const bool debug = logEntry.Enabled(zx::log::Level::Debug);
  const auto folded = IndexedPathSet::Fold(path);
  for (auto [state, cache] : iconCaches()) {
    for (const auto& removed : cache->TakeSubtree(folded)) {
      if (debug) {
        logEntry.WithField("path", removed).WithField("state", state).Debug("[CacheForIcons] removed path from icon cache");
      }
    }
  }
}

void UserTrackers::RenamePathInIconCaches(const std::string& source, const std::string& target,
                                          const zx::log::Entry& logEntry) {
  logEntry.WithField("sourcePath", source).WithField("targetPath", target).Info("[CacheForIcons] rename path in icon caches");
  const bool debug = logEntry.Enabled(zx::log::Level::Debug);
  // MoveSubtree needs cleaned paths, as it cuts stored ones by counting elements: the source
  // C:\r\dir has three, so C:\r\DIR\Sub\b keeps Sub\b below the target.
  const std::string cleanSource = winpath::clean(source), cleanTarget = winpath::clean(target);
  const auto foldedSource = IndexedPathSet::Fold(cleanSource), foldedTarget = IndexedPathSet::Fold(cleanTarget);
  for (auto [state, cache] : iconCaches()) {
    // The move happens in this call, whether or not debug is on. The result also names paths whose
    // new place was already stored; those merge into the existing entry.
    for (const auto& moved : cache->MoveSubtree(cleanSource, foldedSource, cleanTarget, foldedTarget)) {
      if (debug) {
        logEntry.WithField("oldPath", moved.oldPath)
            .WithField("newPath", moved.newPath)
            .WithField("iconStateType", state)
            .Debug("[CacheForIcons] rename icon cache path");
      }
    }
  }
}

std::vector<std::string> UserTrackers::ListIconCacheByType(const IconStateType& type) const {
  std::vector<std::string> out;
  for (auto [state, cache] : iconCaches()) {
    if (state != type) continue;
    // Snapshot hands out a copy, so moving its strings away leaves the cache intact.
    for (auto& [path, unused] : cache->Snapshot()) out.push_back(std::move(path));
  }
  return out;
}

IconCacheLists UserTrackers::ListAllIconCaches() const {
  return {ListIconCacheByType("shared"), ListIconCacheByType("locked"), ListIconCacheByType("read_only"),
          ListIconCacheByType("view_only")};
}

std::string IconCacheListsJSON(const IconCacheLists& lists) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An empty list leaves its key out: with nothing but locked paths only paths_locked appears, and
  // with no paths at all the result is {}.
  auto put = [&](const char* key, const std::vector<std::string>& paths) {
    if (!paths.empty()) out[key] = paths;
  };
  put("paths_shared", lists.PathsShared);
  put("paths_locked", lists.PathsLocked);
  put("paths_read_only", lists.PathsReadOnly);
  put("paths_view_only", lists.PathsViewOnly);
  return out.dump();
}

}  // namespace zx::skyfold::usercontext
