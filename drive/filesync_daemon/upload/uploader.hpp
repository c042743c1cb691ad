#pragma once

// The uploader of one collection: local folders, links, deletes, renames and moves sent to the
// server at once, and files queued by event time and size for a small pool of upload workers.
// Every version this device sends is recorded in the node store's request record first, so
// that the applier knows the echo as this device's own change.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/appdata/sync_tree_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/run_aside.hpp"
#include "drive/filesync_daemon/download/restore.hpp"
#include "drive/filesync_daemon/download/snapshot.hpp"
#include "drive/filesync_daemon/download/sync_state.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"

namespace zx::csclient {
class CSClientI;
}  // namespace zx::csclient

namespace zx::cmonitor {
class CollectionsMonitorI;
}  // namespace zx::cmonitor

namespace zx::upload {

using collection::ID;

// The "upload" record of the module configuration.
Result<util::UploaderConfigYaml> GetUploadConfig(const util::ModuleConfigMapI& moduleConfig);

class Uploader {
 public:
  struct Settings {
    Context stopper;
    appdata::SyncStoreI* store = nullptr;
    csclient::CSClientI* client = nullptr;
    std::shared_ptr<const collection::CollectionI> collection;
    syncstatetracker::IEntryStateTracker* tracker = nullptr;
    download::RestoreHandler* restorer = nullptr;
    download::StopASyncerFunc stopASyncerFunc;
    util::UploaderConfigYaml config;
    appdata::SyncTreeStore* syncTreeStore = nullptr;
    cmonitor::CollectionsMonitorI* collectionsMonitor = nullptr;
    download::UpdateSyncMapFunc updateSyncMap;
    download::IsStatusNodeFunc isStatusNode;
  };
  explicit Uploader(Settings settings);
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  // Creates the folder on the server under its stored parent and stores it; in an OFF place a
  // rule turns the new folder ON.
  Status CreateDir(std::string_view path, collection::SyncType syncState, std::string_view trace);
  // Queues the file; a file that is gone is no error.
  Status QueueFile(std::string_view path, std::chrono::system_clock::time_point eventTime, std::string_view trace);
  Status CreateLink(std::string_view path, const ID& linkedCollectionID, std::string_view trace);
  Status Delete(std::string_view path, std::string_view trace);
  Status Rename(const appdata::StoreNode& parentNode, const appdata::StoreNode& oldPathNode, std::string_view newPath,
                std::string_view oldPath, std::string_view trace);
  Status Move(const appdata::StoreNode& parentNode, const appdata::StoreNode& oldPathNode,
              const appdata::StoreNode& newParentNode, std::string_view newPath, std::string_view oldPath,
              std::string_view trace);
  // Uploads running or files queued.
  bool IsBusy() const;
  // Drops the queue and ends the workers; running uploads finish first.
  void Stop();
  void UpdateCollection(std::shared_ptr<const collection::CollectionI> coll);
  Status UpdateLocalSyncTree();

  // Tests: runs after a file's blocks are sent and before its node is written.
  std::function<void(std::string_view path)> afterBlocksForTest;

 private:
  struct Job {
    std::string path;
    std::chrono::system_clock::time_point eventTime;
    std::int64_t size = 0;
    std::string trace;
    int attempt = 0;
  };
  struct Later {
    bool operator()(const Job& a, const Job& b) const {
      if (a.eventTime != b.eventTime) return a.eventTime > b.eventTime;
      return a.size > b.size;
    }
  };
  enum class Outcome { Done, Retry, Requeue };

  void work();
  // aside runs a task on the worker's helper thread; false when it cannot. A file the server
  // took leaves in recordLater the writing of its record, which ends its upload.
  Outcome upload(const Job& job, const Cancellable& cancel, Status& err, const csclient::RunAside& aside,
                 std::function<Status()>& recordLater);
  // Retries, queues again or ends the job after its upload.
  void finish(Job job, Outcome outcome, const Status& err);
  std::shared_ptr<const collection::CollectionI> coll() const;
  Result<std::string> checkedPath(std::string_view path) const;
  Status turnOn(const ID& dirID, const ID& parentID, std::string_view trace);

  Settings s_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Job, std::vector<Job>, Later> queue_;
  // A running upload, ended early when its path is deleted.
  struct Running {
    Cancellable cancel;
    bool dropped = false;
  };
  std::map<std::string, Running> running_;
  // Files uploaded since freed memory was last given back; a burst of fewer leaves too little.
  static constexpr std::size_t kTrimAfterFiles = 100;
  std::size_t doneSinceTrim_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> workers_;
};

// Reads the "upload" configuration and starts the workers.
Result<std::unique_ptr<Uploader>> NewUploader(Context stopper, appdata::SyncStoreI& store, csclient::CSClientI& client,
                                              std::shared_ptr<const collection::CollectionI> collection,
                                              syncstatetracker::IEntryStateTracker* tracker,
                                              download::RestoreHandler* restorer,
                                              download::StopASyncerFunc stopASyncerFunc,
                                              const util::ModuleConfigMapI& moduleConfig,
                                              appdata::SyncTreeStore* syncTreeStore,
                                              cmonitor::CollectionsMonitorI* collectionsMonitor,
                                              download::UpdateSyncMapFunc updateSyncMap,
                                              download::IsStatusNodeFunc isStatusNode);

}  // namespace zx::upload
