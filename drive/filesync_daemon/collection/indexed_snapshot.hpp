#pragma once

// A collection snapshot gathered from its answer pages into lookups by id.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
class FSMessage_Dir;
class FSMessage_File;
class FSMessage_Link;
class FSMessage_Snapshot;
}  // namespace collection

namespace zx::collection {

using DirRecord = ::collection::FSMessage_Dir;
using FileRecord = ::collection::FSMessage_File;
using LinkRecord = ::collection::FSMessage_Link;
using SnapshotPage = ::collection::FSMessage_Snapshot;

// Every version of one file id, in arrival order.
struct FileIndex {
  std::vector<std::shared_ptr<const FileRecord>> Versions;

  const std::vector<std::shared_ptr<const FileRecord>>& GetFileVersions() const { return Versions; }
  std::size_t Len() const { return Versions.size(); }
};

// Where a snapshot page starts.
struct SnapshotSeqCursor {
  std::uint64_t Seq = 0;
  std::uint64_t Subseq = 0;
};

class IndexedSnapshot {
  // Gives the memory of a large page's entries back to the system once the page is dropped.
  // They were made while the answer was read, on whichever thread that was, and the allocator
  // would keep what they freed for as long as the program runs. First of the members, so that
  // it acts once the others are gone.
  class GiveBackWhenDropped {
   public:
    GiveBackWhenDropped() = default;
    GiveBackWhenDropped(const GiveBackWhenDropped&) = default;
    GiveBackWhenDropped& operator=(const GiveBackWhenDropped&) = default;
    GiveBackWhenDropped(GiveBackWhenDropped&& other) noexcept : entries_(std::exchange(other.entries_, 0)) {}
    GiveBackWhenDropped& operator=(GiveBackWhenDropped&& other) noexcept {
      entries_ = std::exchange(other.entries_, 0);
      return *this;
    }
    ~GiveBackWhenDropped();
    void Added() { ++entries_; }

   private:
    std::size_t entries_ = 0;
  };
  GiveBackWhenDropped giveBack_;

 public:
  explicit IndexedSnapshot(std::string userID = {});

  // One record per directory; a directory continued on later pages of the same version has
  // the later entries appended.
  std::unordered_map<zx::collection::ID, std::shared_ptr<DirRecord>> Dirs;
  std::unordered_map<zx::collection::ID, FileIndex> Files;
  std::unordered_map<zx::collection::ID, std::shared_ptr<const LinkRecord>> Links;
  std::uint64_t Seq = 0;
  std::uint64_t CursorSeq = 0;
  std::uint64_t CursorSubseq = 0;
  // True until a page has been merged.
  bool HasMore = true;

  void AddDir(DirRecord dir);
  void AddFile(FileRecord file);
  void AddLink(LinkRecord link);

  // nullptr when the id is unknown. GetFile gives the first listed version.
  const DirRecord* GetDir(const zx::collection::ID& id) const;
  const FileRecord* GetFile(const zx::collection::ID& id) const;
  const FileIndex* GetFileIndex(const zx::collection::ID& id) const;
  const LinkRecord* GetLink(const zx::collection::ID& id) const;

  bool Empty() const;
  std::string String() const;
  const std::string& UserID() const { return userID_; }

 private:
  std::string userID_;
  // The entry ids each directory already lists, so that entries repeated on a continuation
  // page are dropped. Kept per directory: an id listed under one directory says nothing about
  // another, and a replaced record starts its own set.
  std::unordered_map<zx::collection::ID, std::unordered_set<zx::collection::ID>> entryIDs_;
};

IndexedSnapshot NewIndexedSnapshot(std::string userID);
// A fresh snapshot with the page (may be nullptr) merged into it.
IndexedSnapshot Index(const SnapshotPage* page, std::string userID);
// Files, then directories, then links; then the page's position. An absent page only resets
// the position (to 0 and no more pages).
void MergeSnapshots(IndexedSnapshot& snapshot, const SnapshotPage* page);
void MergeSnapshots(IndexedSnapshot& snapshot, SnapshotPage&& page);

}  // namespace zx::collection
