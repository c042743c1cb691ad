#pragma once

// The vocabulary of selective sync: a node's sync choice, the local sync status of an entry,
// the nodes of the selective-sync tree with their JSON and text forms, and two small helpers.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace collection {
enum FSType : int;
}  // namespace collection

namespace zx::collection {

using FSType = ::collection::FSType;

enum class SyncType : std::int32_t { ON = 0, PARTIAL = 1, OFF = 2, INHERITED = 3, UNKNOWN = 4 };

enum class LocalSyncStatus : std::int64_t {
  OFF = 0,
  ON = 1,
  PARTIAL = 2,
  PENDING = 3,
  INHERITED_ON = 4,
  INHERITED_OFF = 5,
};

// Texts of the tables; a value outside them prints as "SyncType(<n>)" / "LocalSyncStatus(<n>)".
std::string String(SyncType t);
std::string String(LocalSyncStatus s);
// A text outside the table is UNKNOWN: a choice that cannot be read must not turn sync on.
SyncType SyncTypeFromText(std::string_view text);

struct SyncTreeNode {
  zx::collection::ID ID;
  zx::collection::ID ParentID;
  zx::collection::ID MaintainerID;
  FSType FStype{};
  zx::collection::SyncType SyncType = SyncType::ON;
  std::uint64_t Version = 0;
  zx::collection::SyncType SyncLinkedCollection = SyncType::ON;
  std::string userID;

  const zx::collection::ID& GetID() const { return ID; }
  const zx::collection::ID& GetParentID() const { return ParentID; }
  const zx::collection::ID& GetMaintainerID() const { return MaintainerID; }
  FSType GetFSType() const { return FStype; }
  zx::collection::SyncType GetSyncType() const { return SyncType; }
  zx::collection::SyncType GetSyncLinkedCollection() const { return SyncLinkedCollection; }

  // {"type","id","parentID","maintainerID","syncType","syncLinkedCollection"}, all texts.
  std::string MarshalJSON() const;
  // Replaces the whole node (Version 0, no user id). Bad JSON leaves the node as it was; a bad
  // id clears it.
  Status UnmarshalJSON(std::string_view json);
  std::string String() const;
};

class SyncTree {
 public:
  using Nodes = std::unordered_map<zx::collection::ID, std::shared_ptr<SyncTreeNode>>;
  Nodes SyncTreeNodes;

  const Nodes& GetNodes() const { return SyncTreeNodes; }
  // Replaces any node of the same id.
  void AddNode(std::shared_ptr<SyncTreeNode> node);
};

// A tree node with a flag saying its state is not yet written to the store.
struct StatusNode {
  std::shared_ptr<zx::collection::SyncTreeNode> SyncTreeNode;
  bool Dirty = false;

  zx::collection::SyncType GetSyncType() const { return SyncTreeNode->SyncType; }
  const zx::collection::ID& GetID() const { return SyncTreeNode->ID; }
  const zx::collection::ID& GetParentID() const { return SyncTreeNode->ParentID; }
  const zx::collection::ID& GetMaintainerID() const { return SyncTreeNode->MaintainerID; }
  zx::collection::SyncType GetSyncLinkedCollection() const { return SyncTreeNode->SyncLinkedCollection; }
  std::uint64_t GetVersion() const { return SyncTreeNode->Version; }
  FSType GetFSType() const { return SyncTreeNode->FStype; }
  bool GetDirtyFlag() const { return Dirty; }
  const std::shared_ptr<zx::collection::SyncTreeNode>& GetSyncTreeNode() const { return SyncTreeNode; }
};

// RFC 3339 text in the local time zone of Unix seconds, whole seconds; "" for 0.
std::string TimeToRFC(std::uint64_t unixSeconds);

// A progress counter that draws nothing; displays that draw derive from it.
class ProgressBar {
 public:
  explicit ProgressBar(std::int64_t total) : total_(total) {}
  virtual ~ProgressBar() = default;
  // A display that cannot draw the step says so; the count moves on regardless.
  virtual Status Add(std::int64_t n) {
    current_ += n;
    return {};
  }
  virtual void ChangeMax(std::int64_t total) { total_ = total; }
  virtual void Reset() { current_ = 0; }
  // The work is done: the count stands at the maximum.
  virtual Status Finish() {
    current_ = total_.load();
    return {};
  }
  std::int64_t Total() const { return total_; }
  std::int64_t Current() const { return current_; }

 private:
  // A job's own thread moves the count while a listing of pending jobs reads it.
  std::atomic<std::int64_t> total_;
  std::atomic<std::int64_t> current_ = 0;
};
std::unique_ptr<ProgressBar> NewProgressBar(std::int64_t total);

}  // namespace zx::collection
