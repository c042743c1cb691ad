#pragma once

// The sync state of every local path the drive client works on, for one user with local sync
// on: a tree of entries under the user's root folder, each "Syncing", "Synced" or "Error",
// with counters that let a folder tell at once whether anything below it still syncs or
// failed, and progress counted in blocks. Nothing is stored but a hidden, empty marker file in
// the user root whose times the tracker's poller sets when the tree has changed.
//
// The transfer code reports (AddSyncing, AddSynced, AddError, Delete, Move); the local API
// queries (GetSyncStatus, GetNode). All of them may run at once from any task.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::collection {
class CollectionV1;
}  // namespace zx::collection

namespace zx::util {
class Controller;
}  // namespace zx::util

namespace zx::syncstatetracker {

using SyncStatus = std::string;
inline constexpr std::string_view Syncing = "Syncing";
inline constexpr std::string_view Synced = "Synced";
inline constexpr std::string_view ErrorStatus = "Error";

inline constexpr std::string_view Uploading = "Uploading";
inline constexpr std::string_view Downloading = "Downloading";

// The hidden marker file in the user root.
inline constexpr std::string_view kSyncStateFileName = ".zembrix-nosync.filesync_state.xml";

// What the tracker needs of the user it tracks (the user's context supplies it).
class StateTrackingConfig {
 public:
  virtual ~StateTrackingConfig() = default;
  virtual std::string GetUserID() const = 0;
  // The absolute path of the user's root folder.
  virtual std::string GetUserRoot() const = 0;
  // Only its id is used: entries of other collections count as shared.
  virtual std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const = 0;
};

struct ProgressState {
  double CurrentNum = 0;  // what has been added so far: one per block processed
};

// A progress source of a file being transferred. Read by the tracker's queries from other
// tasks than the transfer's, so implementations must allow that.
class IProgressState {
 public:
  virtual ~IProgressState() = default;
  // The file's number of blocks.
  virtual std::int64_t GetMax() const = 0;
  virtual ProgressState State() const = 0;
};

// The error object of an entry: {"errors":[{"detail":"<text>","source":{}}]}, or
// {"errors":null} for an error reported without one.
struct ErrorObject {
  std::optional<std::vector<std::string>> Details;
};

// One tracked path as a query or a lookup hands it out.
struct ZembrixEntry {
  std::string Pathname;  // absolute
  std::string Cid;       // base64url with padding
  std::string Eid;
  std::string SyncStatus;  // "Syncing", "Synced" or "Error"; empty for a root never reported
  bool Shared = false;
  std::int64_t NumSyncingDescendants = 0;  // the subtree's "Syncing" entries, itself included
  std::int64_t NumErrorDescendants = 0;
  std::optional<ErrorObject> Error;
  std::string StreamDirection;
  double AvgProgress = 0;
  std::int64_t NumtotalBlocks = 0;
  std::int64_t NumblocksProcessed = 0;
  std::string Trace;
};

// The result of a query: the entries by path, and how many synced ones were left out.
struct SyncStatusInfo {
  std::map<std::string, ZembrixEntry> StatusMap;
  std::int64_t NumSynced = 0;

  // Each key followed by ", ".
  std::string String() const;
};

// The first thirteen fields under their own names; "Error" is null without an error.
void to_json(nlohmann::json& j, const ZembrixEntry& e);
// {"StatusMap": {...}, "NumSynced": n}.
void to_json(nlohmann::json& j, const SyncStatusInfo& info);

struct getSyncStatusOption {
  bool excludeSynced = false;
};
using SyncStatusOption = std::function<void(getSyncStatusOption&)>;
// Leaves synced entries out of a query and counts them in NumSynced instead.
SyncStatusOption WithExcludeSynced(bool flag);

class IEntryStateTracker {
 public:
  virtual ~IEntryStateTracker() = default;
  // An absent error gives an error object whose "errors" is null.
  virtual void AddError(std::string_view path, const std::optional<zx::Error>& err, const collection::ID& collID,
                        bool isLink, std::string_view trace) = 0;
  virtual void AddSynced(std::string_view path, const collection::ID& collID, const collection::ID& entryID,
                         bool isLink, std::string_view trace) = 0;
  virtual void AddSyncing(std::string_view path, const collection::ID& collID, const collection::ID& entryID,
                          bool isLink, std::shared_ptr<IProgressState> progress, std::string_view direction,
                          std::string_view trace) = 0;
  // The entry with its whole subtree.
  virtual void Delete(std::string_view path, std::string_view trace) = 0;
  // A copy of the entry (no children, no progress source), or none.
  virtual std::optional<ZembrixEntry> GetNode(std::string_view path) = 0;
  // The folder's entry (with includeRoot) and its children, a page of them or (with
  // includeSubTree) its whole subtree; "path not found: <dir>" for an untracked folder.
  virtual Result<SyncStatusInfo> GetSyncStatus(std::string_view dir, bool includeSubTree, std::int64_t offset,
                                               std::int64_t limit, bool includeRoot,
                                               std::span<const SyncStatusOption> options = {}) = 0;
  virtual void Move(std::string_view oldPath, std::string_view newPath, const collection::ID& collID,
                    const collection::ID& entryID, bool isLink, std::string_view trace) = 0;
  // Stops the poller and waits for it; later calls return at once.
  virtual void Stop() = 0;
};

struct TreeNode;

class EntryStateTracker final : public IEntryStateTracker {
 public:
  EntryStateTracker(std::shared_ptr<const StateTrackingConfig> config, Clock& clock);
  ~EntryStateTracker() override;
  EntryStateTracker(const EntryStateTracker&) = delete;
  EntryStateTracker& operator=(const EntryStateTracker&) = delete;

  void AddError(std::string_view path, const std::optional<zx::Error>& err, const collection::ID& collID, bool isLink,
                std::string_view trace) override;
  void AddSynced(std::string_view path, const collection::ID& collID, const collection::ID& entryID, bool isLink,
                 std::string_view trace) override;
  void AddSyncing(std::string_view path, const collection::ID& collID, const collection::ID& entryID, bool isLink,
                  std::shared_ptr<IProgressState> progress, std::string_view direction,
                  std::string_view trace) override;
  void Delete(std::string_view path, std::string_view trace) override;
  std::optional<ZembrixEntry> GetNode(std::string_view path) override;
  Result<SyncStatusInfo> GetSyncStatus(std::string_view dir, bool includeSubTree, std::int64_t offset,
                                       std::int64_t limit, bool includeRoot,
                                       std::span<const SyncStatusOption> options = {}) override;
  void Move(std::string_view oldPath, std::string_view newPath, const collection::ID& collID,
            const collection::ID& entryID, bool isLink, std::string_view trace) override;
  void Stop() override;

  // Starts the poller: every period, the marker file is touched when the tree has changed.
  void StartPoller(Clock::duration period);

 private:
  struct Place {
    TreeNode* parent;  // none for the root
    TreeNode* entry;   // none when the path is not tracked yet
  };
  TreeNode* getNode(std::string_view path);
  std::optional<Place> place(std::string_view path, std::string_view trace, bool withTrace);
  bool isShared(const collection::ID& collID, bool isLink) const;
  void addSynced(std::string_view path, const collection::ID& collID, const collection::ID& entryID, bool isLink,
                 std::string_view trace);
  void poll(Clock::duration period);
  Status markNewChanges(Clock::time_point now);

  mutable std::shared_mutex mu_;
  std::shared_ptr<const StateTrackingConfig> config_;
  std::string rootPath_;
  std::unique_ptr<TreeNode> RootNode;
  bool dirty_ = false;
  Clock& clock_;
  std::unique_ptr<util::Controller> pollingController_;
  std::string userID_;
  std::thread poller_;
  std::once_flag stopOnce_;
};

// A tracker with only its root entry; it starts nothing.
std::unique_ptr<EntryStateTracker> NewEntryStateTracker(std::shared_ptr<const StateTrackingConfig> config,
                                                        Clock& clock = Clock::system());
// A tracker whose poller runs with the period (the module configuration's
// "syncStatusTrackerPollingPeriod"); stop it with Stop.
std::unique_ptr<IEntryStateTracker> LoadStateTracker(std::shared_ptr<const StateTrackingConfig> config,
                                                     Clock::duration pollPeriod, Clock& clock = Clock::system());

}  // namespace zx::syncstatetracker
