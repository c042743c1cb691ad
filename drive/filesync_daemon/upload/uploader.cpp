#include "drive/filesync_daemon/upload/uploader.hpp"

#include <fmt/format.h>

#include <malloc.h>

#include <algorithm>
#include <future>
#include <system_error>

#include "common/channel.hpp"
#include "common/rfc3339.hpp"
#include "common/winpath.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/download/sync_tree.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/watcher/anchored.hpp"
#include "drive/filesync_daemon/watcher/filter.hpp"
#include "platform/fs/fs.hpp"
#include "proto/collections.pb.h"

namespace zx::upload {

namespace pb = ::collection;
namespace pfs = platform::fs;

namespace {

using collection::kNewest;

// The server's failures name their status in the text, "(method=..., err=BUSY)".
bool ServerSaid(const Error& err, std::string_view status) {
  return err.message().find(fmt::format("err={})", status)) != std::string::npos;
}

std::string LocalFsUpdate(std::int64_t mtimeNs) {
  return rfc3339::format_utc(rfc3339::TimePoint(std::chrono::nanoseconds(mtimeNs)));
}

collection::Version NewVersion() { return *collection::NewVer(); }
ID NewNodeID() { return *collection::NewID(); }

// A thread that runs a worker's tasks in order beside it; Run is false when the thread could
// not start. The tasks given before the end still run.
class TasksBeside {
 public:
  TasksBeside() {
    try {
      thread_ = std::thread([this] {
        while (auto task = inbox_.receive()) (*task)();
      });
    } catch (const std::system_error&) {
      inbox_.close();
    }
  }
  ~TasksBeside() {
    inbox_.close();
    if (thread_.joinable()) thread_.join();
  }
  TasksBeside(const TasksBeside&) = delete;
  TasksBeside& operator=(const TasksBeside&) = delete;
  bool Run(std::function<void()> task) { return static_cast<bool>(inbox_.send(std::move(task))); }

 private:
  Channel<std::function<void()>> inbox_{2};
  std::thread thread_;
};

}  // namespace

Result<util::UploaderConfigYaml> GetUploadConfig(const util::ModuleConfigMapI& moduleConfig) {
  return util::GetModuleConfig<util::UploaderConfigYaml>(moduleConfig, util::kModuleUpload);
}

Uploader::Uploader(Settings settings) : s_(std::move(settings)) {
  const auto n = std::max<std::int64_t>(1, s_.config.MaxFileUpdateParallelism);
  for (std::int64_t i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

Uploader::~Uploader() { Stop(); }

Result<std::unique_ptr<Uploader>> NewUploader(Context stopper, appdata::SyncStoreI& store, csclient::CSClientI& client,
                                              std::shared_ptr<const collection::CollectionI> collection,
                                              syncstatetracker::IEntryStateTracker* tracker,
                                              download::RestoreHandler* restorer,
                                              download::StopASyncerFunc stopASyncerFunc,
                                              const util::ModuleConfigMapI& moduleConfig,
                                              appdata::SyncTreeStore* syncTreeStore,
                                              cmonitor::CollectionsMonitorI* collectionsMonitor,
                                              download::UpdateSyncMapFunc updateSyncMap,
                                              download::IsStatusNodeFunc isStatusNode) {
  auto config = GetUploadConfig(moduleConfig);
  if (!config) return fail(config.error());
  Uploader::Settings s;
  s.stopper = std::move(stopper);
  s.store = &store;
  s.client = &client;
  s.collection = std::move(collection);
  s.tracker = tracker;
  s.restorer = restorer;
  s.stopASyncerFunc = std::move(stopASyncerFunc);
  s.config = *config;
  s.syncTreeStore = syncTreeStore;
  s.collectionsMonitor = collectionsMonitor;
  s.updateSyncMap = std::move(updateSyncMap);
  s.isStatusNode = std::move(isStatusNode);
  return std::make_unique<Uploader>(std::move(s));
}

std::shared_ptr<const collection::CollectionI> Uploader::coll() const {
  std::lock_guard lock(mu_);
  return s_.collection;
}

void Uploader::UpdateCollection(std::shared_ptr<const collection::CollectionI> c) {
  std::lock_guard lock(mu_);
  s_.collection = std::move(c);
}

// The path, once it is known to lie inside the collection root with no symbolic link or
// junction on the way: what such a link points at is never read or sent.
Result<std::string> Uploader::checkedPath(std::string_view path) const {
  auto root = s_.store->GetNodePath(coll()->RootNodeID());
  if (!root) return fail(root.error());
  auto rel = winpath::rel(*root, path);
  if (!rel || *rel == "." || rel->starts_with("..")) return fail(fmt::format("{} lies outside the collection root", path));
  for (std::string p(path); p.size() > root->size(); p = pfs::Dir(p)) {
    auto info = pfs::Lstat(p);
    if (info && info->is_symlink) return fail(fmt::format("{} is a symbolic link", p));
    if (pfs::Dir(p) == p) break;
  }
  return std::string(path);
}

bool Uploader::IsBusy() const {
  std::lock_guard lock(mu_);
  return !queue_.empty() || !running_.empty();
}

void Uploader::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_ && workers_.empty()) return;
    stopped_ = true;
    queue_ = {};
  }
  cv_.notify_all();
  for (auto& w : workers_)
    if (w.joinable()) w.join();
  workers_.clear();
}

Status Uploader::QueueFile(std::string_view path, std::chrono::system_clock::time_point eventTime,
                           std::string_view trace) {
  auto log = logging::UserField(s_.client->GetUserID()).WithField("path", std::string(path)).WithField("trace", std::string(trace));
  const ID collID = coll()->GetID();
  auto checked = checkedPath(path);
  if (!checked) {
    if (s_.tracker) s_.tracker->AddError(path, checked.error(), collID, false, trace);
    return fail(checked.error());
  }
  auto info = pfs::Lstat(path);
  if (!info) {
    if (osutil::IsAbsent(info.error())) {
      log.Info("file not found");
      return {};
    }
    if (s_.tracker) s_.tracker->AddError(path, info.error(), collID, false, trace);
    return fail(info.error());
  }
  if (info->is_symlink || info->is_dir) return {};
  ID nodeID;
  if (auto node = s_.store->GetNodeFromPath(path); node && *node) nodeID = (*node)->ID;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return fail("uploader stopped");
    queue_.push(Job{std::string(path), eventTime, info->size, std::string(trace), 0});
  }
  if (s_.tracker)
    s_.tracker->AddSyncing(path, collID, nodeID, false, nullptr, syncstatetracker::Uploading, trace);
  cv_.notify_one();
  return {};
}

void Uploader::work() {
  // The worker's helper records a file's version and signs its create while the worker has the
  // block on its way; its recorder writes a finished file's record while the worker goes on
  // with the next file, apart from the helper, so that the next create's signature never waits
  // for that write. A worker whose threads could not start does their tasks itself.
  TasksBeside helper;
  TasksBeside recorder;
  const csclient::RunAside aside = [&helper](std::function<void()> task) { return helper.Run(std::move(task)); };
  while (true) {
    Job job;
    Cancellable cancel = with_cancel(s_.stopper);
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) return;
      job = queue_.top();
      queue_.pop();
      running_.insert_or_assign(job.path, Running{cancel, false});
    }
    Status err;
    std::function<Status()> recordLater;
    Outcome outcome = upload(job, cancel, err, aside, recordLater);
    if (recordLater) {
      // The file is on the server: its record is written beside the next file's upload, and
      // the job ends, for its path and for IsBusy, only once the record is in the store.
      std::function<void()> recordAndFinish = [this, job, recordLater] { finish(job, Outcome::Done, recordLater()); };
      if (!recorder.Run(recordAndFinish)) recordAndFinish();
      continue;
    }
    finish(std::move(job), outcome, err);
  }
}

void Uploader::finish(Job job, Outcome outcome, const Status& err) {
  // The block upload uses up its context; whether to go on is the uploader's own state.
  auto dropped = [&] {
    std::lock_guard lock(mu_);
    auto it = running_.find(job.path);
    return stopped_ || s_.stopper.done() || (it != running_.end() && it->second.dropped);
  };
  // A burst of many files ends: what their work allocated on the threads it used goes back to
  // the system, rather than stay with the allocator's arenas for as long as the program runs,
  // and so do the pages of the node store's file that its reads mapped.
  bool burstEnds = false;
  {
    std::lock_guard lock(mu_);
    ++doneSinceTrim_;
    burstEnds = queue_.empty() && running_.size() == 1 && doneSinceTrim_ >= kTrimAfterFiles;
    if (burstEnds) {
      doneSinceTrim_ = 0;
      queue_ = {};  // empty, but with room for the burst's every file
    }
  }
  if (burstEnds) {
    ::malloc_trim(0);
    s_.store->ReleaseMemory();
  }
  bool again = false;
  if (outcome == Outcome::Retry && job.attempt + 1 < s_.config.MaxRetryCounts && !dropped()) {
    // Waits min, 2 min, 4 min, ... up to the ceiling between attempts.
    auto wait = s_.config.MinRetryDuration * (std::int64_t{1} << std::min(job.attempt, 30));
    wait = std::min<util::Duration>(wait, s_.config.MaxRetryDuration);
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return stopped_; });
    again = !stopped_;
  } else if (outcome == Outcome::Requeue && !dropped()) {
    again = true;
  }
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(job.path);
    if (it != running_.end() && it->second.dropped) again = false;
    running_.erase(job.path);
    if (again && !stopped_) {
      ++job.attempt;
      queue_.push(job);
    }
  }
  if (!again && !err && s_.tracker && !dropped()) s_.tracker->AddError(job.path, err.error(), coll()->GetID(), false, job.trace);
  cv_.notify_all();
}

Uploader::Outcome Uploader::upload(const Job& job, const Cancellable& cancel, Status& err,
                                   const csclient::RunAside& aside, std::function<Status()>& recordLater) {
  auto log = logging::UserField(s_.client->GetUserID()).WithField("path", job.path).WithField("trace", job.trace);
  const auto c = coll();
  const ID collID = c->GetID();
  const std::string& path = job.path;
  auto checked = checkedPath(path);
  if (!checked) {
    err = fail(checked.error());
    return Outcome::Done;
  }
  auto info = pfs::Lstat(path);
  if (!info) {
    if (osutil::IsAbsent(info.error())) {
      log.Info("file not found");
      if (s_.tracker) s_.tracker->Delete(path, job.trace);
      return Outcome::Done;
    }
    err = fail(info.error());
    return Outcome::Retry;
  }
  if (info->is_symlink || info->is_dir || watcher::DoNotUploadFilename(pfs::Base(path))) return Outcome::Done;
  auto parent = s_.store->GetNodeFromPath(pfs::Dir(path));
  if (!parent || !*parent) {
    err = fail(parent ? Error(fmt::format("no parent node for {}", path)) : parent.error());
    return Outcome::Done;
  }
  auto existing = s_.store->GetNodeFromPath(path);
  if (!existing) {
    err = fail(existing.error());
    return Outcome::Retry;
  }
  auto file = pfs::Open(path, pfs::kRead);
  if (!file) {
    err = fail(file.error());
    return Outcome::Retry;
  }
  auto hashed = watcher::GetHashAndCheckIfFileAnchored(*file);
  if (!hashed) {
    err = fail(hashed.error());
    return Outcome::Retry;
  }
  if (hashed->Anchored) return Outcome::Done;
  const std::string hash = hashed->Hash;
  std::optional<appdata::StoreFile> stored;
  if (*existing && (*existing)->FStype == pb::FILE) {
    if (auto f = s_.store->GetFile((*existing)->ID)) stored = *f;
    if (stored && stored->Hash == hash) {
      if (s_.tracker) s_.tracker->AddSynced(path, collID, (*existing)->ID, false, job.trace);
      return Outcome::Done;
    }
  }
  auto keys = c->GetKeys();
  if (!keys) {
    err = fail(Error(csclient::ErrReaderKeyNil));
    return Outcome::Done;
  }
  auto sign = csclient::WriteSignature(*keys);
  auto readKey = keys->ReaderKey(kNewest);
  if (!sign || !readKey) {
    err = sign ? fail(Error(csclient::ErrReaderKeyNil)) : fail(sign.error());
    return Outcome::Done;
  }
  auto parentDir = s_.store->GetDir((*parent)->ID);
  if (!parentDir) {
    err = fail(parentDir.error());
    return Outcome::Done;
  }

  const std::string name = pfs::Base(path);
  const ID maintainer = (*parent)->MaintainerID;
  const ID id = stored ? (*existing)->ID : NewNodeID();
  const collection::Version v = NewVersion();
  const std::int64_t blockSize = s_.client->GetDefaultBlockSize();
  auto src = fsutil::FileSource::FromFile(*file);
  std::string lastLocal = LocalFsUpdate(info->mtime_ns);
  std::optional<std::vector<std::string>> blockIDs;
  // What was sent must be what the hash names; a file written meanwhile goes again.
  bool changed = false;
  const auto stillAsHashed = [&](bool sameTime) -> Status {
    if (afterBlocksForTest) afterBlocksForTest(path);
    auto after = osutil::FileHash(path);
    auto afterInfo = pfs::Stat(path);
    changed = !after || *after != hash || !afterInfo || afterInfo->size != info->size ||
              (sameTime && afterInfo->mtime_ns != info->mtime_ns);
    if (changed) return fail("file changed while it was uploaded");
    if (!sameTime) lastLocal = LocalFsUpdate(afterInfo->mtime_ns);
    return {};
  };
  auto commit = [&](const ID& id, const collection::Version& v, const std::string& n) -> Result<pb::FSMessage_File> {
    if (auto tracked = s_.store->Track(v, false); !tracked) return fail(tracked.error());
    if (stored && id == (*existing)->ID)
      return s_.client->UpdateFile(collID.view(), *sign, id.view(), stored->Version.view(), v.view(), *blockIDs, lastLocal);
    return s_.client->CreateFile(collID.view(), *sign, (*parent)->ID.view(), parentDir->Dirkey, parentDir->Version.view(),
                                 n, id.view(), v.view(), *blockIDs, lastLocal);
  };
  // Copies what it needs: a file's record may be written after this call has returned.
  auto record = [store = s_.store, parentID = (*parent)->ID, hash, maintainer](
                    const ID& id, const collection::Version& v, const std::string& n, const std::string& at,
                    const pb::FSMessage_File& f) -> Status {
    std::string identity;
    if (auto st = pfs::Stat(at)) identity = pfs::FileIdentity(*st);
    return store->UpsertFile(id, parentID, n, v, hash, maintainer, identity, f.last_update(), f.last_update_msecs());
  };

  Result<pb::FSMessage_File> sent = fail("not sent");
  bool createSent = false;
  if (!stored && info->size <= blockSize) {
    // A new file of one block: its version is recorded and its create signed beside the block's
    // upload, and the create goes out once the block is stored, the record committed and the
    // file still as hashed. The record's task is waited for on every path, as it writes the store.
    auto trackedPromise = std::make_shared<std::promise<Status>>();
    std::shared_future<Status> tracked = trackedPromise->get_future().share();
    auto track = [store = s_.store, v, trackedPromise] { trackedPromise->set_value(store->Track(v, false)); };
    if (!aside(track)) track();
    std::vector<std::string> blocks;
    sent = s_.client->CreateFileWithItsBlock(
        cancel, collID.view(), *readKey, *sign, src, info->size, blockSize, job.trace, nullptr,
        {(*parent)->ID.view(), parentDir->Dirkey, parentDir->Version.view(), name, id.view(), v.view(), lastLocal},
        blocks, aside, [&]() -> Status {
          if (const Status& t = tracked.get(); !t) return t;
          if (auto st = stillAsHashed(true); !st) return st;
          createSent = true;
          return {};
        });
    const Status recorded = tracked.get();
    blockIDs = std::move(blocks);
    if (!sent && !createSent) {
      if (recorded) (void)s_.store->RemoveRequest(v, false);
      if (changed) {
        log.Info("file changed while it was uploaded");
        return Outcome::Requeue;
      }
      err = fail(recorded ? sent.error() : recorded.error());
      return Outcome::Retry;
    }
  } else {
    auto uploaded = s_.client->UploadFileBlocks(cancel, collID.view(), *readKey, *sign, src, info->size, blockSize,
                                                job.trace, nullptr);
    if (!uploaded) {
      err = fail(uploaded.error());
      return Outcome::Retry;
    }
    blockIDs = std::move(*uploaded);
    if (!stillAsHashed(false)) {
      log.Info("file changed while it was uploaded");
      return Outcome::Requeue;
    }
    sent = commit(id, v, name);
  }
  if (!sent && (ServerSaid(sent.error(), "VERSION_MISMATCH") || ServerSaid(sent.error(), "BUSY"))) {
    // Someone else's version or lock holds the name: the local content becomes a file of its
    // own beside it, and the server's version comes down through the applier.
    auto conflictPath = fsutil::GenerateVerifiedConflictName(path, s_.client->GetUserID());
    if (!conflictPath) {
      err = fail(conflictPath.error());
      return Outcome::Done;
    }
    const std::string conflictName = pfs::Base(*conflictPath);
    const ID cid = NewNodeID();
    const collection::Version cv = NewVersion();
    stored.reset();
    auto copy = commit(cid, cv, conflictName);
    if (!copy) {
      err = fail(copy.error());
      return Outcome::Retry;
    }
    if (auto moved = pfs::Rename(path, *conflictPath); !moved) {
      err = fail(moved.error());
      return Outcome::Done;
    }
    if (auto st = record(cid, cv, conflictName, *conflictPath, *copy); !st) err = st;
    if (s_.tracker) {
      s_.tracker->Delete(path, job.trace);
      s_.tracker->AddSynced(*conflictPath, collID, cid, false, job.trace);
    }
    log.WithField("conflictName", conflictName).Info("kept the local content as a conflict copy");
    return Outcome::Done;
  }
  if (!sent) {
    (void)s_.store->RemoveRequest(v, false);
    err = fail(sent.error());
    return Outcome::Retry;
  }
  recordLater = [this, record, id, v, name, path, file = std::move(*sent), collID, trace = job.trace]() -> Status {
    if (auto st = record(id, v, name, path, file); !st) return st;
    if (s_.tracker) s_.tracker->AddSynced(path, collID, id, false, trace);
    return {};
  };
  return Outcome::Done;
}

Status Uploader::turnOn(const ID& dirID, const ID& parentID, std::string_view trace) {
  const auto c = coll();
  auto keys = c->GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  // SET_SYNC_RULES replaces the whole list: the newest rules go back with the new one added.
  auto current = s_.client->GetSyncRules(c->GetID(), *keys, 0);
  if (!current) return fail(current.error());
  std::vector<pb::SyncRule> rules(current->rules().begin(), current->rules().end());
  std::erase_if(rules, [&](const pb::SyncRule& r) { return r.node_id() == dirID.str(); });
  pb::SyncRule on;
  on.set_node_id(dirID.str());
  on.set_sync(true);
  rules.push_back(on);
  if (auto set = s_.client->UpdateSyncRules(c->GetID(), rules, false); !set) return set;
  if (!s_.syncTreeStore) return {};
  auto node = std::make_shared<collection::SyncTreeNode>();
  node->ID = dirID;
  node->ParentID = parentID;
  node->FStype = pb::DIR;
  node->SyncType = collection::SyncType::ON;
  node->SyncLinkedCollection = collection::SyncType::INHERITED;
  node->userID = s_.client->GetUserID();
  if (auto added = s_.syncTreeStore->AddStatusNode(node, false); !added) return added;
  if (s_.updateSyncMap) s_.updateSyncMap(dirID, collection::StatusNode{node, false}, false);
  logging::UserField(s_.client->GetUserID()).WithField("trace", std::string(trace)).Info("turned a new folder on");
  return {};
}

Status Uploader::CreateDir(std::string_view path, collection::SyncType syncState, std::string_view trace) {
  auto checked = checkedPath(path);
  if (!checked) return fail(checked.error());
  const auto c = coll();
  auto parent = s_.store->GetNodeFromPath(pfs::Dir(path));
  if (!parent) return fail(parent.error());
  if (!*parent) return fail(fmt::format("no parent node for {}", path));
  auto keys = c->GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  auto readKey = keys->ReaderKey(kNewest);
  if (!readKey) return fail(Error(csclient::ErrReaderKeyNil));
  if (c->ProtocolVersion() == 2) {
    const auto* v2 = collection::ToV2(*c);
    if (!v2 || !v2->ACLTree.contains((*parent)->MaintainerID)) return fail(collection::ErrMaintainerACLNodeMissing);
  }
  auto sign = csclient::WriteSignature(*keys);
  if (!sign) return fail(sign.error());
  auto parentDir = s_.store->GetDir((*parent)->ID);
  if (!parentDir) return fail(parentDir.error());
  auto dirKey = collection::NewFileKey(s_.client->GetUserID());
  if (!dirKey) return fail(dirKey.error());
  const ID id = NewNodeID();
  const collection::Version v = NewVersion();
  const std::string name = pfs::Base(path);
  if (auto tracked = s_.store->Track(v, false); !tracked) return tracked;
  auto made = s_.client->CreateDir(c->GetID().view(), &*readKey, *sign, (*parent)->ID.view(), parentDir->Version.view(),
                                   parentDir->Dirkey, name, id.view(), v.view(), *dirKey);
  if (!made) return made;
  std::string identity;
  if (auto st = pfs::Stat(path)) identity = pfs::FileIdentity(*st);
  if (auto st = s_.store->UpsertDir(id, (*parent)->ID, name, v, *dirKey, (*parent)->MaintainerID, identity); !st) return st;
  if (syncState == collection::SyncType::OFF)
    if (auto on = turnOn(id, (*parent)->ID, trace); !on) return on;
  if (s_.tracker) s_.tracker->AddSynced(path, c->GetID(), id, false, trace);
  return {};
}

Status Uploader::CreateLink(std::string_view path, const ID& linkedCollectionID, std::string_view trace) {
  auto checked = checkedPath(path);
  if (!checked) return fail(checked.error());
  const auto c = coll();
  if (c->ProtocolVersion() != 1) return fail(collection::ErrExpectedCollectionV1);
  auto parent = s_.store->GetNodeFromPath(pfs::Dir(path));
  if (!parent) return fail(parent.error());
  if (!*parent) return fail(fmt::format("no parent node for {}", path));
  auto keys = c->GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  auto parentDir = s_.store->GetDir((*parent)->ID);
  if (!parentDir) return fail(parentDir.error());
  const ID id = NewNodeID();
  const collection::Version v = NewVersion();
  const std::string name = pfs::Base(path);
  if (auto tracked = s_.store->Track(v, false); !tracked) return tracked;
  auto made = s_.client->CreateLink(c->GetID(), linkedCollectionID, *keys, (*parent)->ID, parentDir->Version,
                                    parentDir->Dirkey, name, id, v);
  if (!made) return made;
  if (auto st = s_.store->UpsertLink(id, (*parent)->ID, name, v, linkedCollectionID); !st) return st;
  if (s_.tracker) s_.tracker->AddSynced(path, c->GetID(), id, true, trace);
  return {};
}

Status Uploader::Delete(std::string_view path, std::string_view trace) {
  auto log = logging::UserField(s_.client->GetUserID()).WithField("path", std::string(path)).WithField("trace", std::string(trace));
  auto checked = checkedPath(path);
  if (!checked) return fail(checked.error());
  {
    std::lock_guard lock(mu_);
    if (auto it = running_.find(std::string(path)); it != running_.end()) {
      it->second.dropped = true;
      it->second.cancel.cancel();
    }
    std::vector<Job> keep;
    while (!queue_.empty()) {
      if (queue_.top().path != path) keep.push_back(queue_.top());
      queue_.pop();
    }
    for (auto& j : keep) queue_.push(std::move(j));
  }
  const auto c = coll();
  auto node = s_.store->GetNodeFromPath(path);
  if (!node) return fail(node.error());
  if (!*node) {
    if (s_.tracker) s_.tracker->Delete(path, trace);
    return {};
  }
  const ID id = (*node)->ID;
  collection::Version version;
  ID linked;
  switch ((*node)->FStype) {
    case pb::FILE: {
      auto f = s_.store->GetFile(id);
      if (!f) return fail(f.error());
      version = f->Version;
      break;
    }
    case pb::LINK: {
      auto l = s_.store->GetLink(id);
      if (!l) return fail(l.error());
      version = l->Version;
      linked = l->LinkedID;
      if (s_.collectionsMonitor) {
        if (auto lc = s_.collectionsMonitor->Collection(linked); lc && *lc && (*lc)->IsViewOnly())
          return fail("don't delete the link to the view only collection");
      }
      break;
    }
    default: {
      auto d = s_.store->GetDir(id);
      if (!d) return fail(d.error());
      version = d->Version;
      break;
    }
  }
  auto keys = c->GetKeys();
  if (!keys) return fail(Error(csclient::ErrReaderKeyNil));
  auto sign = csclient::WriteSignature(*keys);
  if (!sign) return fail(sign.error());
  if (auto tracked = s_.store->Track(version, true); !tracked) return tracked;
  auto deleted = s_.client->Delete(*sign, c->GetID().view(), id.view(), version.view());
  if (!deleted) {
    if (ServerSaid(deleted.error(), "BUSY")) {
      // Another user's lock keeps the file: it comes back as the server has it.
      (void)s_.store->RemoveRequest(version, true);
      if (s_.restorer)
        if (auto restored = s_.restorer->RestorePath(s_.stopper, path, {}, trace); !restored)
          log.WithError(restored.error()).Warn("could not restore a locked file");
      return fail(deleted.error().wrap("cannot delete a locked file"));
    }
    if (!ServerSaid(deleted.error(), "NOT_FOUND")) {
      (void)s_.store->RemoveRequest(version, true);
      return deleted;
    }
    log.Info("not found on the server");
  }
  if (auto st = s_.store->DeleteRecursively(id); !st) return st;
  if (s_.syncTreeStore) (void)s_.syncTreeStore->DeleteRecursively(id);
  if (s_.tracker) s_.tracker->Delete(path, trace);
  if ((*node)->FStype == pb::LINK && s_.stopASyncerFunc)
    if (auto stopped = s_.stopASyncerFunc(linked, path, trace); !stopped)
      log.WithError(stopped.error()).Warn("could not stop the syncer of a deleted link");
  return {};
}

namespace {

Result<collection::Version> CurrentVersion(appdata::SyncStoreI& store, const appdata::StoreNode& node) {
  switch (node.FStype) {
    case pb::FILE: {
      auto f = store.GetFile(node.ID);
      if (!f) return fail(f.error());
      return f->Version;
    }
    case pb::LINK: {
      auto l = store.GetLink(node.ID);
      if (!l) return fail(l.error());
      return l->Version;
    }
    default: {
      auto d = store.GetDir(node.ID);
      if (!d) return fail(d.error());
      return d->Version;
    }
  }
}

}  // namespace

Status Uploader::Rename(const appdata::StoreNode& parentNode, const appdata::StoreNode& oldPathNode,
                        std::string_view newPath, std::string_view oldPath, std::string_view trace) {
  if (auto checked = checkedPath(newPath); !checked) return fail(checked.error());
  const auto c = coll();
  auto keys = c->GetKeys();
  if (!keys || keys->WriterKeys.empty()) return fail(Error(csclient::ErrWriterKeyNil));
  auto version = CurrentVersion(*s_.store, oldPathNode);
  if (!version) return fail(version.error());
  const std::string name = pfs::Base(newPath);
  const collection::Version v = NewVersion();
  if (auto tracked = s_.store->Track(v, false); !tracked) return tracked;
  if (auto renamed = s_.client->RenameID(*c, parentNode.ID, oldPathNode.ID, *version, oldPathNode.FStype, name, v);
      !renamed)
    return renamed;
  if (auto st = s_.store->RenameNode(oldPathNode.ID, oldPathNode.FStype, name, v); !st) return st;
  if (s_.tracker) s_.tracker->Move(oldPath, newPath, c->GetID(), oldPathNode.ID, oldPathNode.FStype == pb::LINK, trace);
  return {};
}

Status Uploader::Move(const appdata::StoreNode& parentNode, const appdata::StoreNode& oldPathNode,
                      const appdata::StoreNode& newParentNode, std::string_view newPath, std::string_view oldPath,
                      std::string_view trace) {
  if (auto checked = checkedPath(newPath); !checked) return fail(checked.error());
  const auto c = coll();
  auto keys = c->GetKeys();
  if (!keys || keys->WriterKeys.empty()) return fail(Error(csclient::ErrWriterKeyNil));
  auto version = CurrentVersion(*s_.store, oldPathNode);
  if (!version) return fail(version.error());
  const collection::Version v = NewVersion();
  if (auto tracked = s_.store->Track(v, false); !tracked) return tracked;
  if (auto moved = s_.client->MoveID(*c, parentNode.ID, oldPathNode.ID, pfs::Base(newPath), *version,
                                     oldPathNode.FStype, newParentNode.ID, v);
      !moved)
    return moved;
  if (s_.syncTreeStore) {
    if (auto sn = s_.syncTreeStore->GetStatusNode(oldPathNode.ID); sn && *sn) {
      if (auto st = s_.syncTreeStore->MoveStatusNode(newParentNode.ID, **sn); !st) return st;
      if (s_.updateSyncMap) {
        auto node = std::make_shared<collection::SyncTreeNode>(*(*sn)->SyncTreeNode);
        node->ParentID = newParentNode.ID;
        s_.updateSyncMap(oldPathNode.ID, collection::StatusNode{node, (*sn)->Dirty}, false);
      }
    }
  }
  if (auto st = s_.store->MoveNode(oldPathNode.ID, oldPathNode.FStype, v, newParentNode.ID); !st) return st;
  if (s_.tracker) s_.tracker->Move(oldPath, newPath, c->GetID(), oldPathNode.ID, oldPathNode.FStype == pb::LINK, trace);
  return {};
}

Status Uploader::UpdateLocalSyncTree() {
  if (!s_.syncTreeStore) return fail("no sync tree store");
  return download::UpdateLocalSyncTree(*s_.client, *coll(), *s_.syncTreeStore, s_.updateSyncMap);
}

}  // namespace zx::upload
