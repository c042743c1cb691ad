// Queries of the tracker: the derived status, block progress and pages of a folder's entries.

#include <fmt/format.h>

#include <mutex>

#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/syncstatetracker/tree_node.hpp"
#include "platform/fs/paths.hpp"

namespace zx::syncstatetracker {
namespace pfs = platform::fs;

namespace {

// What a folder shows: "Error" when anything below it failed, else "Syncing" while anything
// below it syncs, else "Synced".
std::string_view DerivedStatus(const TreeNode& e) {
  if (e.NumErrorDescendants > 0) return ErrorStatus;
  if (e.NumSyncingDescendants > 0) return Syncing;
  return Synced;
}

// An entry's own source counts only while it has no children.
double NumAllBlocks(const TreeNode& e) {
  if (e.directDescendants.empty()) return e.fileProgressI ? static_cast<double>(e.fileProgressI->GetMax()) : 0;
  double sum = 0;
  for (const auto& [name, child] : e.directDescendants) sum += NumAllBlocks(*child);
  return sum;
}

double NumBlocksProcessed(const TreeNode& e) {
  if (e.directDescendants.empty()) return e.fileProgressI ? e.fileProgressI->State().CurrentNum : 0;
  double sum = 0;
  for (const auto& [name, child] : e.directDescendants) sum += NumBlocksProcessed(*child);
  return sum;
}

// The entry's progress; records the block figures on the live entry.
double AvgProgress(TreeNode& e) {
  if (DerivedStatus(e) == Synced) return 1;
  double total = NumAllBlocks(e);
  double processed = NumBlocksProcessed(e);
  e.NumtotalBlocks = static_cast<std::int64_t>(total);
  e.NumblocksProcessed = static_cast<std::int64_t>(processed);
  return total != 0 ? processed / total : 0;
}

ZembrixEntry Reported(TreeNode& e, std::string path) {
  double progress = AvgProgress(e);
  ZembrixEntry c = e.Entry(std::move(path));
  c.SyncStatus = DerivedStatus(e);
  c.AvgProgress = progress;
  return c;
}

// Every entry below the folder, with a stack of its own.
void WalkPrefixTree(TreeNode& folder, std::string_view folderPath, bool excludeSynced, SyncStatusInfo& out) {
  std::vector<std::pair<TreeNode*, std::string>> pending;
  pending.emplace_back(&folder, folderPath);
  while (!pending.empty()) {
    auto [current, path] = std::move(pending.back());
    pending.pop_back();
    for (auto& [name, child] : current->directDescendants) {
      std::string childPath = pfs::Join(path, name);
      if (excludeSynced && DerivedStatus(*child) == Synced) {
        ++out.NumSynced;
      } else {
        out.StatusMap.insert_or_assign(childPath, Reported(*child, childPath));
      }
      pending.emplace_back(child.get(), std::move(childPath));
    }
  }
}

}  // namespace

Result<SyncStatusInfo> EntryStateTracker::GetSyncStatus(std::string_view dir, bool includeSubTree,
                                                        std::int64_t offset, std::int64_t limit, bool includeRoot,
                                                        std::span<const SyncStatusOption> options) {
  // Exclusive: the progress figures are written into the live entries.
  std::unique_lock lock(mu_);
  TreeNode* folder = getNode(dir);
  if (folder == nullptr) return fail(fmt::format("path not found: {}", dir));
  SyncStatusInfo info;
  if (includeRoot) info.StatusMap.insert_or_assign(std::string(dir), Reported(*folder, std::string(dir)));
  getSyncStatusOption settings;
  for (const auto& option : options) {
    if (option) option(settings);
  }

  if (includeSubTree) {
    WalkPrefixTree(*folder, dir, settings.excludeSynced, info);
    return info;
  }

  const auto n = static_cast<std::int64_t>(folder->directDescendants.size());
  if (offset == 0 && limit == -1) limit = includeRoot ? n + 1 : n;
  if (includeRoot) limit -= 1;  // the folder itself takes one place of the page
  if (offset < 0) offset = 0;
  if (offset > n) {
    offset = 0;
    limit = 0;
  }
  if (limit < 0 || offset + limit > n) limit = n - offset;
  auto it = folder->directDescendants.begin();
  std::advance(it, offset);
  for (std::int64_t i = 0; i < limit; ++i, ++it) {
    TreeNode& child = *it->second;
    if (settings.excludeSynced && DerivedStatus(child) == Synced) {
      ++info.NumSynced;
      continue;
    }
    std::string childPath = pfs::Join(dir, it->first);
    info.StatusMap.insert_or_assign(childPath, Reported(child, childPath));
  }
  return info;
}

}  // namespace zx::syncstatetracker
