#pragma once

// One user's runtime state: the record through which every task of the user reaches the user's
// identity and sync root, the run mode's addresses, the drive-client calls, the callback
// channels, and the user's queues, trackers and locks. It lives as long as the user's context.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/channel.hpp"
#include "common/clock.hpp"
#include "common/concurrent_map.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/limiter.hpp"
#include "common/priority_queue.hpp"
#include "common/log/logger.hpp"
#include "common/sharded_map.hpp"
#include "common/task_group.hpp"
#include "common/uuid.hpp"
#include "common/wait_group.hpp"
#include "provider/cldapi/callback_context.hpp"
#include "provider/cldapi/connection.hpp"
#include "provider/drive_interface/drivehttp/funcs.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/drive_interface/watcher/local_job.hpp"
#include "provider/drive_interface/watcher/manual_inject_job.hpp"
#include "provider/osutil/write_block.hpp"
#include "provider/telemetry/collector.hpp"
#include "provider/usercontext/connection_context.hpp"
#include "provider/usercontext/fetch_jobs.hpp"
#include "provider/usercontext/hydrate_jobs.hpp"
#include "provider/usercontext/own_changes.hpp"
#include "provider/usercontext/transfer_state.hpp"

namespace zx::skyfold::usercontext {

inline constexpr zx::ErrorKind ErrNoUserContextFoundForPath{"no UserContext found for path"};
inline constexpr zx::ErrorKind ErrConnectionKeyNotSet{"connection key is not set"};

using drivehttp::DriveInterfaceFuncs;
using drivehttp::ZxConfig;

struct UserInfo {
  std::string UserID;
  zx::uuid::Bytes DefaultCollUUID{};
  zx::uuid::Bytes RootDirUUID{};
  std::vector<std::uint8_t> RootDirVersion;  // 32 bytes
  bool IsCloudLocked = false;
  std::string SyncRootPath;  // cleaned
};

struct PendingUnlockInfo {
  std::string FullPath;
  zx::uuid::Bytes CollUUID{};
  zx::uuid::Bytes EntryUUID{};
  std::string Trace;
  std::string LoggingSource;
};

struct UserContext;
struct UserTrackers;
using RegisterSyncRootFunc = std::function<zx::Status(UserContext&, bool triggeredByCloudLock, const zx::log::Entry&)>;
using HandleRenameTempCompletionFunc =
    std::function<zx::Status(const cldapi::RenameOrMoveCompletionRequest&, const zx::log::Entry&)>;
using PrefetchSyncRootFunc = std::function<void(UserContext&, const std::string& trace, const zx::log::Entry&)>;
using StartDefaultAppFunc = std::function<zx::Status(const std::string& pathOrAddress)>;
using ShowWriteBlockedToastFunc = std::function<void(const std::string& path, UserContext&)>;

// A set of paths keyed by their full text.
using PathSet = zx::ConcurrentMap<std::string, std::monostate>;
using ShardedPathSet = zx::ShardedMap<std::string, std::monostate, 32>;
// One parent folder's pending deletes: the item's full path to its delete callback.
using PendingDeletes = std::map<std::string, cldapi::RequestContext>;
// The update in flight for each path.
using LocalWriteJobMap = zx::ShardedMap<std::string, drivehttp::LocalWriteRequest, 32>;
using LocalChangesQueue = zx::UniquePriorityQueue<watcher::LocalJob, watcher::QueueOrder<watcher::LocalJob>>;
using ManualInjectQueue =
    zx::UniquePriorityQueue<watcher::ManualInjectJob, watcher::QueueOrder<watcher::ManualInjectJob>>;
inline constexpr std::size_t kManualInjectChanSize = 10240;
// The announcement in flight for each new item, so a restore can cancel it.
using LocalCreateJobMap = zx::ShardedMap<std::string, drivehttp::LocalCreateRequest, 32>;

inline constexpr std::size_t kFetchPlaceholderJobWaitingSize = 1024;
inline constexpr std::size_t kDebouncerChanSize = 1024;
inline constexpr std::size_t kBackgroundPopulationLimit = 16;
inline constexpr auto kDeleteDebouncerInterval = std::chrono::milliseconds(500);

// Always owned by a shared_ptr (NewUserContext), so that work it starts and does not wait for
// can keep it alive.
struct UserContext : std::enable_shared_from_this<UserContext> {
  // Lifetime and rescan
  zx::Context Ctx;
  CancelCauseFn CancelCauseFunc;
  std::shared_ptr<std::mutex> RescanMutex = std::make_shared<std::mutex>();
  std::map<std::string, std::chrono::system_clock::time_point> RescanFolderLastAccessTimes;

  // Identity, addresses and drive-client calls
  std::shared_ptr<usercontext::UserInfo> UserInfo;
  drivehttp::ZxConfig ZxConfig;
  DriveInterfaceFuncs DriveFuncs;

  // Sync-root connection and callbacks
  std::shared_ptr<usercontext::ConnectionContext> ConnectionContext =
      std::make_shared<usercontext::ConnectionContext>();
  std::shared_ptr<cldapi::CallBackContext> CbContext;
  std::vector<cldapi::CbRegistration> CbTable;
  RegisterSyncRootFunc RegisterSyncRoot;

  // Delete tracking: the pending deletes of each parent folder, keyed by the parent's and the
  // item's full paths; changed only under DeleteHandlerMutex.
  std::shared_ptr<std::mutex> DeleteHandlerMutex = std::make_shared<std::mutex>();
  zx::ConcurrentMap<zx::uuid::Bytes, std::monostate> DeleteRequestOurOwn;
  // Renames and moves the drive client has carried out for a callback that Windows has yet to
  // finish: each entry's target until its completion. The server's echo may come first, and then
  // it must leave the item where Windows is about to move it from.
  zx::ConcurrentMap<zx::uuid::Bytes, std::string> RenameRequestOurOwn;
  zx::ConcurrentMap<std::string, PendingDeletes> ParentOfPendingDelete;
  std::atomic<bool> DeleteHandlerInProgress{false};
  // The provider's own removals and renames in progress, shared with the trackers.
  std::shared_ptr<OwnChangeMarks> OwnChanges = std::make_shared<OwnChangeMarks>();

  // Local changes
  std::shared_ptr<osutil::WriteBlockTracker> WriteBlockTracker =
      std::make_shared<osutil::WriteBlockTracker>(osutil::NewWriteBlockTracker());
  LocalWriteJobMap OnGoingLocalWriteJob;
  LocalCreateJobMap OnGoingLocalCreateJob;
  std::shared_ptr<LocalChangesQueue> LocalChangesPriorityQueue = std::make_shared<LocalChangesQueue>();
  zx::Channel<std::monostate> LocalChangesWaiting{1};
  // Jobs taken from the queue and not yet begun: they wait in the dispatch's lanes for their
  // top folder, and are still queued as far as anyone looking is concerned.
  std::atomic<int> LocalChangesWaitingInLanes{0};
  std::shared_ptr<ManualInjectQueue> ManualInjectPriorityQueue = std::make_shared<ManualInjectQueue>();
  zx::Channel<std::monostate> ManualInjectWaiting{1};
  // Events injected by the rescan and the notification handling as if the watcher had seen them.
  zx::Channel<std::vector<watcher::Event>> ManualInjectChan{kManualInjectChanSize};

  // Hydration and population
  std::shared_ptr<HydrateOutOfBandTracker> HydrateOutOfBandJobs =
      std::make_shared<HydrateOutOfBandTracker>(zx::log::Entry());
  // The running hydration of each path; one per path.
  std::shared_ptr<zx::ConcurrentMap<std::string, std::shared_ptr<HydrateJob>>> OnGoingDownloading =
      std::make_shared<zx::ConcurrentMap<std::string, std::shared_ptr<HydrateJob>>>();
  zx::Channel<std::monostate> HydrateJobWaiting{1};
  std::shared_ptr<zx::WaitGroup> FetchDataWaitGroup = std::make_shared<zx::WaitGroup>();
  std::shared_ptr<zx::ConcurrentMap<std::string, std::shared_ptr<FetchOutOfBandJob>>> FetchOutOfBandJobs =
      std::make_shared<zx::ConcurrentMap<std::string, std::shared_ptr<FetchOutOfBandJob>>>();
  zx::Channel<std::monostate> FetchPlaceholderJobWaiting{kFetchPlaceholderJobWaitingSize};
  std::shared_ptr<zx::Limiter> FetchPlaceholderConcurrencyLimiter =
      std::make_shared<zx::Limiter>(kBackgroundPopulationLimit);
  std::shared_ptr<FetchPlaceholderCond> ForegroundFetchPlaceholderCond = std::make_shared<FetchPlaceholderCond>();
  std::shared_ptr<zx::ConcurrentMap<std::string, OnGoingForegroundFetch>> OnGoingForegroundFetchMap =
      std::make_shared<zx::ConcurrentMap<std::string, OnGoingForegroundFetch>>();
  std::vector<std::string> IgnoreProcesses{"skyfold.exe", "SearchProtocolHost.exe"};

  // Ignored paths and injected functions
  PathSet IgnorePath;
  PathSet PinnedDirRescaning;
  StartDefaultAppFunc StartDefaultAppOnPath;
  HandleRenameTempCompletionFunc HandleRenameTempCompletion;
  // The paths at which a swap's new file is awaited, to take its entry's identity back.
  PathSet TempFileSwapsAwaited;
  std::function<void(const std::string& trace, const zx::log::Entry&)> PrefetchSyncRoot;
  std::mutex syncRootPrefetchMu;
  zx::Context syncRootPrefetchCtx;
  CancelCauseFn syncRootPrefetchCancel;

  // Open, delete and close handling
  std::chrono::milliseconds OpenDebouncerInterval{};
  std::chrono::milliseconds DeleteDebouncerInterval = kDeleteDebouncerInterval;
  zx::Channel<cldapi::RequestContext> ToOpenDebouncer{kDebouncerChanSize};
  zx::Channel<cldapi::RequestContext> ToDeleteDebouncer{kDebouncerChanSize};
  std::chrono::milliseconds MonitorFileInterval{};
  // Fires after each interval; the open-file monitor takes its signal.
  zx::Channel<std::monostate> TimerMonitorFile{1};

  // Cloud lock, unlocks and flags
  zx::ConcurrentMap<std::string, std::string> CloudLockedPlaceholderMap;
  zx::ConcurrentMap<std::string, PendingUnlockInfo> PendingUnlockMap;
  bool RescanDetectOnly = false;
  bool EnableDisconnectReconnect = false;
  ShowWriteBlockedToastFunc ShowWriteBlockedToast;
  bool DisplayToastNotification = false;
  std::string ZxIconDLLPath;

  // The icon and permission caches, made with the context.
  std::shared_ptr<UserTrackers> Trackers;
  zx::ConcurrentMap<zx::uuid::Bytes, std::string> CollUUIDToRoot;

  // State, diagnostics and logging
  std::shared_ptr<zx::ConcurrentMap<std::string, TransferState>> DirStateTracker =
      std::make_shared<zx::ConcurrentMap<std::string, TransferState>>();
  zx::ConcurrentMap<std::pair<std::string, std::string>, std::monostate> DashboardJobTracker;
  std::shared_ptr<telemetry::Collector> Telemetry;
  zx::log::Entry LogEntry;

  // The path tests of the user's sync root; letter case is ignored.
  bool IsSyncRootPath(std::string_view fullPath) const;
  bool IsDirectChildOfSyncRoot(std::string_view fullPath) const;
  bool IsPathIgnored(std::string_view path) const;
  bool IsIgnorePinFetchInProgress(std::string_view path) const;
  bool HasOnGoingLocalJob(const std::string& path, const zx::log::Entry& log) const;
  bool IsTempFileSwapAwaited(const std::string& path) const;

  // An update in flight follows its file through a server rename or move, so that its
  // confirmation or failure, which may still name the path it was sent for, finds it by the
  // version it was sent with. The save sent as `version`: under `path`, else where it followed
  // its file; the path it is at now.
  std::optional<std::pair<std::string, drivehttp::LocalWriteRequest>> WriteInFlightSentAs(
      const std::string& path, std::span<const std::uint8_t> version) const;
  // The server renamed or moved `from` to `to`; false when no update was in flight for it.
  bool MoveWriteInFlight(const std::string& from, const std::string& to);
  // Takes out the save sent as `version` wherever it followed its file: the path it was at.
  std::optional<std::string> TakeWriteInFlight(const std::string& path, std::span<const std::uint8_t> version);

  // HandleRenameTempCompletion, its source path awaited while it runs.
  zx::Status CompleteTempFileSwap(const cldapi::RenameOrMoveCompletionRequest& request, const zx::log::Entry& log);

  // Folder transfer states.
  DirStateChange GetDirState(const std::string& fullPath) const;
  DirStateChange TrySetDirStateQueued(const std::string& fullPath);
  DirStateChange TrySetDirStateInProgress(const std::string& fullPath);
  void MarkDirStateSubtreeDeleted(const std::string& root);

  // Background population jobs and the foreground registry.
  void QueueFetchOutOfBand(const std::string& path, const cldapi::EntryInfoRequest& entryInfo, const std::string& trace,
                           std::string_view logPrefix, const zx::log::Entry& log);
  std::shared_ptr<FetchOutOfBandJob> GetFetchOutOfBandJob(const std::string& path) const;
  std::shared_ptr<FetchOutOfBandJob> RemoveFetchOutOfBandJob(const std::string& path, const std::string& reason);
  void CancelAllFetchOutOfBand(const std::string& base, const std::string& reason);
  // Claims one unclaimed job; none when every queued job is claimed.
  std::shared_ptr<FetchOutOfBandJob> PeekFetchOutOfBandJob();
  // The record already stored, if any; else stores this one.
  std::optional<OnGoingForegroundFetch> StoreOnGoingForegroundFetch(const std::string& path,
                                                                    OnGoingForegroundFetch record);
  std::optional<OnGoingForegroundFetch> LoadOnGoingForegroundFetch(const std::string& path) const;

  // Hydrations of one file, queued and running, or of a whole subtree.
  void CancelHydrateOutOfBandFile(const std::string& path, const zx::log::Entry& log);
  void CancelHydratingFile(const std::string& path, const zx::log::Entry& log);
  void CancelAllHydrating(const std::string& base);

  // The sync root's connection. Each accessor holds the connection lock for its one step.
  void SetCloudLockStatus(bool locked);
  bool IsCloudLocked() const;
  void SetConnectionKey(cldapi::CF_CONNECTION_KEY key);
  // ErrConnectionKeyNotSet while disconnected.
  zx::Result<cldapi::CF_CONNECTION_KEY> GetConnectionKey() const;
  void SetConnectionPaused(bool paused, const std::string& trace);
  bool IsSyncRootConnectionPaused() const;
  std::string TraceFromLastConnectionOperation() const;
  // A logged no-op while paused.
  zx::Status SyncRootDisconnect(const std::string& trace, const zx::log::Entry& log);
  // Connects whatever the paused flag says; callers decide whether a connect is due.
  zx::Status SyncRootReconnect(const std::string& trace, const zx::log::Entry& log);
  // The context the sync-root prefetch runs under; a reset ends it and starts the next.
  zx::Context SyncRootPrefetchContext();
  void ResetSyncRootPrefetch();
  // Cancels a prefetch in progress and runs a new one from the root, on the calling task.
  void RescanAndRefetchSyncRoot(const std::string& trace, const zx::log::Entry& log);
  // The same on a thread of the context's own, for callers that do not wait for it; false, and
  // nothing runs, once the context stops.
  bool RescanAndRefetchSyncRootInBackground(const std::string& trace, const zx::log::Entry& log);
  // Waits for the background refetches, which the end of Ctx cuts short; none starts after.
  void JoinBackgroundRefetches();

  // Has TimerMonitorFile fire once more, MonitorFileInterval from now.
  void ResetTimerMonitorFile();

  UserContext() = default;
  UserContext(const UserContext&) = delete;
  UserContext& operator=(const UserContext&) = delete;
  ~UserContext();

 private:
  DirStateChange trySetDirState(const std::string& fullPath, TransferState target,
                                bool (*canTransitionFrom)(TransferState));
  std::mutex monitorMu_;
  zx::Clock::Timer monitorTimer_;
  // Keeps a search for an update in flight by its version out of a move's two map steps, between
  // which the record is under neither path.
  mutable std::mutex writeInFlightMoves_;
  // Each task borrows this record: every one is joined before the record goes.
  zx::TaskGroup backgroundRefetches_;
};

// The arguments of NewUserContext, in its order.
struct NewUserContextArgs {
  zx::Context Ctx;
  std::chrono::milliseconds OpenDebouncerInterval{5000};
  std::chrono::milliseconds FileCloseCheckInterval{30000};
  CancelCauseFn CancelCauseFunc;
  std::shared_ptr<usercontext::UserInfo> UserInfo;
  drivehttp::ZxConfig ZxConfig;
  DriveInterfaceFuncs DriveFuncs;
  std::vector<cldapi::CbRegistration> CbTable;
  std::shared_ptr<cldapi::CallBackContext> CbContext;
  RegisterSyncRootFunc RegisterSyncRoot;
  HandleRenameTempCompletionFunc HandleRenameTempCompletion;
  PrefetchSyncRootFunc PrefetchSyncRoot;
  StartDefaultAppFunc StartDefaultAppOnPath;
  ShowWriteBlockedToastFunc ShowWriteBlockedToast;
  bool RescanDetectOnly = false;
  bool EnableDisconnectReconnect = false;
  bool DisplayToastNotification = false;
  // Built by the start-up; without one the user's events are dropped.
  std::shared_ptr<telemetry::Collector> Telemetry;
  std::string ZxIconDLLPath;
  zx::log::Entry LogEntry;
};

std::shared_ptr<UserContext> NewUserContext(NewUserContextArgs args);

// The process's users, keyed by user id.
using UserContextMap = zx::ShardedMap<std::string, std::shared_ptr<UserContext>, 16>;

// The user whose sync root holds the path; ErrNoUserContextFoundForPath when none does.
zx::Result<std::shared_ptr<UserContext>> GetUserContextForPath(const UserContextMap& users, std::string_view path,
                                                               const zx::log::Entry& log);
// The target is the base or lies below it; texts are compared as given, case ignored.
bool isSubPathFast(std::string_view base, std::string_view target);

// zxicons.dll beside the executable; outside prod also the development build folders under the
// working directory and its parent. Empty when none exists.
std::string GetZxIconDLLPath(const drivehttp::ZembrixMode& mode, const zx::log::Entry& log);

}  // namespace zx::skyfold::usercontext
