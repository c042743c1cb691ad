#pragma once

// One tracked path as the tree holds it. A folder of many files holds one of these a file, so it
// keeps the entry's facts in their smallest form: its path is its parent's path and its name
// (the key among the parent's children), its ids are the 16 bytes they encode and its status is a
// number. The entry handed out (`ZembrixEntry`) is made from it with the path it was found at.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"

namespace zx::syncstatetracker {

// The stored status; `none` is the root's before anything reports it.
enum class State : std::uint8_t { none, syncing, synced, error };

std::string_view StatusText(State s);

struct TreeNode {
  TreeNode* parent = nullptr;  // none for the root
  // By name, in the same order as by whole path (they share the folder's).
  std::map<std::string, std::unique_ptr<TreeNode>, std::less<>> directDescendants;
  std::shared_ptr<IProgressState> fileProgressI;
  std::unique_ptr<ErrorObject> Error;
  std::string Trace;
  std::string StreamDirection;
  collection::ID Cid;
  collection::ID Eid;
  std::int64_t NumSyncingDescendants = 0;
  std::int64_t NumErrorDescendants = 0;
  std::int64_t NumtotalBlocks = 0;
  std::int64_t NumblocksProcessed = 0;
  double AvgProgress = 0;
  State SyncStatus = State::none;
  bool hasIDs = false;  // an entry first created by an error has none
  bool Shared = false;

  // The entry at `path` as handed out: its own fields, without the tree's links.
  ZembrixEntry Entry(std::string path) const;
};

}  // namespace zx::syncstatetracker
