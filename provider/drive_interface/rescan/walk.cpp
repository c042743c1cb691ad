#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "common/ahead_work.hpp"
#include "common/rfc3339.hpp"
#include "common/uuid.hpp"
#include "common/winpath.hpp"
#include "provider/drive_interface/identity/from_handle.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/rescan/messages.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"
#include "provider/kernel32/walk.hpp"
#include "provider/logging/trace.hpp"
#include "provider/osutil/names.hpp"
#include "provider/osutil/open.hpp"
#include "provider/osutil/probes.hpp"

namespace zx::skyfold::rescan {

namespace {

using Steady = std::chrono::steady_clock;
using TimePoint = std::chrono::system_clock::time_point;
using logging::SinceMs;

// The state of one walk.
struct walkState {
  UserContext& user;
  std::string_view logPrefix;
  const zx::log::Entry& logEntry;
  TimePoint now;
  ActionItems items;
  FolderLastAccessTimes lastAccessTimes;
  std::int64_t totalEntries = 0;
  std::chrono::milliseconds getStateElapsed{0}, resolveFolderElapsed{0}, resolveFileElapsed{0};
  std::vector<std::string> pendingFolders;
  std::vector<std::string> foldersWithPinnedFile;  // in walk order, each once
  bool cancelled = false;
};

// How one opened entry was classified: whether its contents are walked.
struct classified {
  bool walkContents = false;
};

TimePoint wholeSeconds(std::int64_t fileTime) {
  return std::chrono::floor<std::chrono::seconds>(cldapi::ConvertFromWindowsFileTime(fileTime));
}

TimePoint wholeSecondsOfNs(std::int64_t ns) {
  return std::chrono::floor<std::chrono::seconds>(TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::nanoseconds(ns))));
}

// What the walk reads of a file through its one handle, apart from what it decides on it, so
// that the reads of a run of files can be done on helper threads ahead of the walk.
struct fileReads {
  std::optional<zx::Error> openError;  // the open failed: nothing else was read
  osutil::OpenMode mode = osutil::OpenMode::OpenFailed;
  platform::fs::FileInfo fileInfo;
  zx::Result<cldapi::CF_PLACEHOLDER_STATE> state = 0;
  std::chrono::milliseconds stateElapsed{0};
  zx::Result<placeholder::StandardAndEntryInfo> info;  // read for a placeholder only
  zx::Status closed;
};

fileReads readFile(const std::string& path) {
  fileReads r;
  auto opened = osutil::openWrapper(path);
  if (!opened) {
    r.openError = osutil::OpenFailure(path, opened.error());
    return r;
  }
  r.mode = opened->OpenedMode;
  r.fileInfo = std::move(opened->FileInfo);
  // One that became a folder since the listing is classified as a folder, on a handle of its own.
  if (!r.fileInfo.is_dir) {
    const auto started = Steady::now();
    r.state = cldapi::GetPlaceholderState(opened->Handle);
    r.stateElapsed = SinceMs(started);
    if (r.state && cldapi::IsPlaceholder(*r.state)) r.info = placeholder::InfoFromHandle(opened->Handle);
  }
  r.closed = opened->CleanUp();
  return r;
}

// The reads of the files of one listing, done by helper threads from the last file down while
// the walk takes them from the first. A read runs on the platform's state as the walk's caller
// set it up: none outlives the walk of the folder.
class fileReadsAhead {
 public:
  explicit fileReadsAhead(std::vector<std::string> paths)
      : shared_(std::make_shared<shared>(std::move(paths))),
        work_(AheadWork::Start(shared_->paths.size(), [s = shared_](std::size_t i) { s->read(i); })) {}
  ~fileReadsAhead() { work_->StopAndWait(); }
  fileReadsAhead(const fileReadsAhead&) = delete;
  fileReadsAhead& operator=(const fileReadsAhead&) = delete;

  // The reads of the i-th file; the walk takes each at most once, in order.
  fileReads take(std::size_t i) {
    if (work_->Await(i)) return std::move(shared_->reads[i]);
    return readFile(shared_->paths[i]);
  }

 private:
  struct shared {
    explicit shared(std::vector<std::string> p) : paths(std::move(p)), reads(paths.size()) {}
    void read(std::size_t i) { reads[i] = readFile(paths[i]); }
    std::vector<std::string> paths;
    std::vector<fileReads> reads;
  };
  std::shared_ptr<shared> shared_;
  std::shared_ptr<AheadWork> work_;
};

// A listing with fewer files than this has them read by the walk itself: the hand-over would
// cost more.
constexpr std::size_t kReadAheadFrom = 8;
constexpr std::size_t kNotRead = SIZE_MAX;

// A folder's entries in the walk's order, with the reads of its files begun.
struct folderListing {
  zx::Result<std::vector<kernel32::findEntry>> entries;
  std::unique_ptr<fileReadsAhead> reads;
  std::vector<std::size_t> readOf;  // each entry's index among the reads, kNotRead for none
};

folderListing listFolder(const std::string& folder) {
  folderListing l{kernel32::GetEntriesWithInfoNoCallback(folder), nullptr, {}};
  if (!l.entries) return l;
  auto& entries = *l.entries;
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::vector<std::string> paths;
  std::vector<std::size_t> readOf(entries.size(), kNotRead);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].IsDir) continue;
    readOf[i] = paths.size();
    paths.push_back(folder + "\\" + entries[i].Name);
  }
  if (paths.size() >= kReadAheadFrom) {
    l.readOf = std::move(readOf);
    l.reads = std::make_unique<fileReadsAhead>(std::move(paths));
  } else {
    l.readOf.assign(entries.size(), kNotRead);
  }
  return l;
}

// The listings of a folder's subfolders, each with its files' reads begun, made by helper
// threads for the next few subfolders ahead of the walk: the helpers then have the walk's next
// files to read while the walk decides on the ones at hand, and the walk seldom reads one
// itself. Each is made once, by a helper or by the walk when it comes to one no helper has
// begun, so that a listing that fails, fails the walk as it would without them.
class subfoldersAhead {
 public:
  explicit subfoldersAhead(std::vector<std::string> folders) : shared_(std::make_shared<shared>(std::move(folders))) {
    startUpTo(kListedAhead);
  }
  // What the walk did not take is dropped here, on the walk's thread.
  ~subfoldersAhead() {
    for (auto& [index, work] : works_) drop(index, *work);
  }
  subfoldersAhead(const subfoldersAhead&) = delete;
  subfoldersAhead& operator=(const subfoldersAhead&) = delete;

  // The i-th subfolder's listing; the walk's thread only, in order, once for each (a folder the
  // walk does not enter is not taken).
  folderListing take(std::size_t i) {
    while (!works_.empty() && works_.front().first < i) {
      drop(works_.front().first, *works_.front().second);
      works_.pop_front();
    }
    // The folders the walk passed by without entering them are not listed at all.
    started_ = std::max(started_, i);
    startUpTo(i + kListedAhead);
    works_.front().second->Await(0);
    folderListing l = std::move(shared_->listed[i]);
    works_.pop_front();
    return l;
  }

 private:
  // How many folders beyond the one the walk enters are made ahead of it.
  static constexpr std::size_t kListedAhead = 2;
  struct shared {
    explicit shared(std::vector<std::string> f) : folders(std::move(f)), listed(folders.size()) {}
    const std::vector<std::string> folders;
    std::vector<folderListing> listed;
  };
  void startUpTo(std::size_t last) {
    for (; started_ < shared_->folders.size() && started_ <= last; ++started_) {
      works_.emplace_back(started_, AheadWork::Start(
                                        1,
                                        [s = shared_, i = started_](std::size_t) {
                                          s->listed[i] = listFolder(s->folders[i]);
                                        },
                                        AheadWork::Meet::kUntilDone));
    }
  }
  void drop(std::size_t index, AheadWork& work) {
    work.StopAndWait();
    shared_->listed[index] = {};
  }
  std::shared_ptr<shared> shared_;
  std::deque<std::pair<std::size_t, std::shared_ptr<AheadWork>>> works_;
  std::size_t started_ = 0;  // the first folder no work was started for
};

// The state read's part of classifying an opened entry: its time, its failure, and an entry that
// is no placeholder (recorded here). The log entry with the state, none when nothing is left to
// classify.
zx::Result<std::optional<zx::log::Entry>> classifyState(walkState& w, const std::string& path, bool isDir,
                                                        const zx::Result<cldapi::CF_PLACEHOLDER_STATE>& state,
                                                        std::chrono::milliseconds elapsed,
                                                        const zx::log::Entry& entry) {
  w.getStateElapsed += elapsed;
  if (!state) return fail(state.error().wrap("failed to get placeholder state"));
  auto stateEntry = entry.WithField("placeholderStates", static_cast<std::uint64_t>(*state));
  if (!cldapi::IsPlaceholder(*state)) {
    stateEntry.Info(msg(w.logPrefix, isDir ? "dir not a placeholder, need to upload"
                                           : "file not a placeholder, need to upload"));
    w.items[path] = ActionItem{.Op = Op::NeedUpload};
    return std::optional<zx::log::Entry>();
  }
  return std::optional<zx::log::Entry>(std::move(stateEntry));
}

zx::Result<bool> decideFile(UserContext& userContext, const std::string& path, TimePoint now,
                            const platform::fs::FileInfo& fileInfo,
                            const zx::Result<placeholder::StandardAndEntryInfo>& info, ActionItems& items,
                            std::string_view logPrefix, const zx::log::Entry& logEntry);

zx::Result<classified> classifyFile(walkState& w, const std::string& path, const fileReads& reads,
                                    const zx::log::Entry& entry) {
  auto stateEntry = classifyState(w, path, false, reads.state, reads.stateElapsed, entry);
  if (!stateEntry) return fail(stateEntry.error());
  if (!*stateEntry) return classified{};
  const auto started = Steady::now();
  auto pinned = decideFile(w.user, path, w.now, reads.fileInfo, reads.info, w.items, w.logPrefix, **stateEntry);
  w.resolveFileElapsed += SinceMs(started);
  if (!pinned) return fail(pinned.error().wrap("failed to resolveFileAction"));
  if (*pinned) {
    if (w.user.IsDirectChildOfSyncRoot(path)) {
      (*stateEntry)->Info(msg(w.logPrefix, "pinned file is child of sync root, skipping"));
    } else {
      std::string parent = winpath::dir(path);
      if (std::find(w.foldersWithPinnedFile.begin(), w.foldersWithPinnedFile.end(), parent) ==
          w.foldersWithPinnedFile.end())
        w.foldersWithPinnedFile.push_back(std::move(parent));
    }
  }
  return classified{};
}

zx::Result<classified> classifyOpenedFolder(walkState& w, const std::string& path, const osutil::OpenResult& opened,
                                            const zx::log::Entry& entry) {
  const auto started = Steady::now();
  auto state = cldapi::GetPlaceholderState(opened.Handle);
  auto stateEntry = classifyState(w, path, true, state, SinceMs(started), entry);
  if (!stateEntry) return fail(stateEntry.error());
  if (!*stateEntry) return classified{.walkContents = false};
  const auto resolveStarted = Steady::now();
  auto pending =
      resolveFolderAction(w.user, path, opened.Handle, w.items, w.lastAccessTimes, w.logPrefix, **stateEntry);
  w.resolveFolderElapsed += SinceMs(resolveStarted);
  if (!pending) return fail(pending.error());
  if (*pending) w.pendingFolders.push_back(path);
  return classified{.walkContents = true};
}

osutil::OpenReturn<classified> openAndClassifyFolder(walkState& w, const std::string& path,
                                                      const zx::log::Entry& entry) {
  return osutil::OpenReturnValueClose<classified>(
      path, [&](const osutil::OpenResult& o) { return classifyOpenedFolder(w, path, o, entry); });
}

osutil::OpenReturn<classified> classifyReadFile(walkState& w, const std::string& path, const fileReads& reads,
                                                const zx::log::Entry& entry) {
  if (reads.openError) return {classified{}, osutil::OpenMode::OpenFailed, *reads.openError};
  if (reads.fileInfo.is_dir) return openAndClassifyFolder(w, path, entry);
  return osutil::JoinCleanup(classifyFile(w, path, reads, entry), reads.closed, reads.mode);
}

// Visits the folder's entries in lexical order of their names, each folder before its contents.
zx::Status walkFolder(walkState& w, const std::string& folder, folderListing listed) {
  if (!listed.entries) return fail(listed.entries.error());
  const auto& entries = *listed.entries;
  std::vector<std::string> subfolders;
  for (const auto& e : entries)
    if (e.IsDir) subfolders.push_back(folder + "\\" + e.Name);
  std::optional<subfoldersAhead> ahead;
  if (!subfolders.empty()) ahead.emplace(std::move(subfolders));
  std::size_t subfolder = 0;  // the index among the subfolders of the next folder entry
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    if (w.user.Ctx.done()) {
      auto entry = w.logEntry;
      if (auto cause = w.user.Ctx.cause()) entry = entry.WithField("reason", cause->message());
      entry.Info(msg(w.logPrefix, "context cancelled, stopping rescan"));
      w.cancelled = true;
      return {};
    }
    const std::string path = folder + "\\" + e.Name;
    const std::size_t subfolderIndex = e.IsDir ? subfolder++ : 0;
    ++w.totalEntries;
    auto entry = w.logEntry.WithField("path", path);
    if (osutil::DoNotUploadFilename(path, e.IsDir, entry)) {
      entry.Debug(msg(w.logPrefix, "skipping path that should not be uploaded"));
      continue;
    }
    if (w.user.IsPathIgnored(path)) {
      entry.Info(msg(w.logPrefix, e.IsDir ? "skipping ignored directory and its contents" : "skipping ignored file"));
      continue;
    }
    const std::size_t read = listed.readOf[i];
    auto opened = e.IsDir ? openAndClassifyFolder(w, path, entry)
                          : classifyReadFile(w, path, read != kNotRead ? listed.reads->take(read) : readFile(path), entry);
    if (opened.Err) {
      if (shouldSkipRescanOpenPathError(*opened.Err)) {
        entry.WithError(*opened.Err).Warn(msg(w.logPrefix, "skipping path"));
        continue;
      }
      return fail(opened.Err->wrap(fmt::format("failed to open path: {}", path)));
    }
    if (e.IsDir && opened.Value.walkContents) {
      if (auto walked = walkFolder(w, path, ahead->take(subfolderIndex)); !walked) return walked;
      if (w.cancelled) return {};
    }
  }
  return {};
}

zx::Status resolvePendingFolders(walkState& w) {
  for (const auto& folder : w.pendingFolders) {
    auto entry = w.logEntry.WithField("path", folder);
    if (std::find(w.foldersWithPinnedFile.begin(), w.foldersWithPinnedFile.end(), folder) ==
        w.foldersWithPinnedFile.end()) {
      w.items[folder] = ActionItem{.Op = Op::NeedEnablePopulateOnDemand};
      continue;
    }
    if (auto t = getFolderLastAccessTimeFromPath(folder); !t) {
      entry.WithError(t.error()).Error("getFolderLastAccessTimeFromPath failed, no prioritizing");
    } else {
      w.lastAccessTimes[folder] = *t;
    }
    auto identity = placeholder::EntryInfoFromPath(folder);
    if (!identity) return fail(identity.error().wrap("failed to get entry info from path"));
    entry.WithField("op", std::string(String(Op::NeedReTriggerFetch)))
        .Info(msg(w.logPrefix, "folder has pinned file, need to re-trigger fetch placeholder"));
    w.items[folder] = ActionItem{.Op = Op::NeedReTriggerFetch, .EntryInfo = *identity};
  }
  return {};
}

bool isPinned(const cldapi::PlaceholderStandardInfo& info) {
  return info.PinState == platform::cfapi::CF_PIN_STATE_PINNED;
}

}  // namespace

std::string_view String(Op op) {
  switch (op) {
    case Op::NeedUpload: return "NeedUpload";
    case Op::NeedUpdate: return "NeedUpdate";
    case Op::NeedDehydrate: return "NeedDehydrate";
    case Op::NeedReDownload: return "NeedReDownload";
    case Op::NeedReTriggerFetch: return "NeedReTriggerFetch";
    case Op::NeedEnablePopulateOnDemand: return "NeedEnablePopulateOnDemand";
    default: return "Noop";
  }
}

zx::Result<ActionItems> Rescan(UserContext& userContext, std::string_view logPrefix, const zx::log::Entry& logEntry,
                               const zx::Clock* clock) {
  walkState w{.user = userContext, .logPrefix = logPrefix, .logEntry = logEntry};
  userContext.RescanFolderLastAccessTimes.clear();
  w.now = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      (clock ? *clock : userContext.Ctx.clock()).now());

  const std::string& root = userContext.UserInfo->SyncRootPath;
  const auto walkStarted = Steady::now();
  ++w.totalEntries;
  w.items[root] = ActionItem{.Op = Op::NeedReTriggerFetch};
  auto walked = walkFolder(w, root, listFolder(root));
  const auto walkElapsed = SinceMs(walkStarted);
  // What was recorded so far serves the ordering even of a failed walk.
  userContext.RescanFolderLastAccessTimes = w.lastAccessTimes;
  if (!walked) return fail(walked.error().wrap("failed to walk the sync root path"));

  const auto deferredStarted = Steady::now();
  auto resolved = resolvePendingFolders(w);
  userContext.RescanFolderLastAccessTimes = w.lastAccessTimes;
  if (!resolved) return fail(resolved.error());
  const auto deferredElapsed = SinceMs(deferredStarted);

  logEntry.WithField("totalEntries", w.totalEntries)
      .WithField("walkElapsed", walkElapsed.count())
      .WithField("getStateElapsed", w.getStateElapsed.count())
      .WithField("resolveFolderEagerElapsed", w.resolveFolderElapsed.count())
      .WithField("resolveFileElapsed", w.resolveFileElapsed.count())
      .WithField("walkOverhead",
                 (walkElapsed - w.getStateElapsed - w.resolveFolderElapsed - w.resolveFileElapsed).count())
      .WithField("resolveFolderDeferredElapsed", deferredElapsed.count())
      .Debug(msg(logPrefix, "Rescan walk done"));
  return std::move(w.items);
}

zx::Result<bool> resolveFolderAction(UserContext& userContext, const std::string& path,
                                     platform::win32::HANDLE folderHandle, ActionItems& items,
                                     FolderLastAccessTimes& folderLastAccessTimes, std::string_view logPrefix,
                                     const zx::log::Entry& logEntry) {
  if (userContext.IsCloudLocked()) {
    logEntry.Info(msg(logPrefix, "cloud locked, removal handled by sync root prefetch"));
    items[path] = ActionItem{.Op = Op::Noop};
    return false;
  }
  auto identity = identity::EntryInfoFromHandle(folderHandle);
  if (!identity) return fail(identity.error().wrap("failed to get identity entry info"));
  if (identity->Info.HasBeenCreatedOnServer == "0") {
    logEntry.Info(msg(logPrefix, "folder has not been created on server, need to upload"));
    items[path] = ActionItem{.Op = Op::NeedUpload};
    return false;
  }
  auto standard = placeholder::StandardInfoFromHandle(folderHandle);
  if (!standard) return fail(standard.error().wrap("failed to get placeholder info"));
  if (!isPinned(*standard)) return true;
  if (auto t = getFolderLastAccessTimeFromHandle(folderHandle); !t) {
    logEntry.WithError(t.error()).Error("getFolderLastAccessTimeFromHandle failed");
  } else {
    folderLastAccessTimes[path] = *t;
  }
  logEntry.WithField("op", std::string(String(Op::NeedReTriggerFetch)))
      .Info(msg(logPrefix, "folder is pinned, need to re-trigger fetch placeholder"));
  items[path] = ActionItem{.Op = Op::NeedReTriggerFetch, .EntryInfo = *identity};
  return false;
}

zx::Result<bool> resolveFileAction(UserContext& userContext, platform::win32::HANDLE handle, const std::string& path,
                                   std::chrono::system_clock::time_point now, const platform::fs::FileInfo& fileInfo,
                                   ActionItems& items, std::string_view logPrefix, const zx::log::Entry& logEntry) {
  // A cloud-locked user's file is decided without reading it.
  return decideFile(userContext, path, now, fileInfo,
                    userContext.IsCloudLocked() ? placeholder::StandardAndEntryInfo{} : placeholder::InfoFromHandle(handle),
                    items, logPrefix, logEntry);
}

namespace {

// The file rules on what was read of the file: the identity and the standard information are
// one record of the handle, read once for both the test of the server's copy and the action.
zx::Result<bool> decideFile(UserContext& userContext, const std::string& path, TimePoint now,
                            const platform::fs::FileInfo& fileInfo,
                            const zx::Result<placeholder::StandardAndEntryInfo>& info, ActionItems& items,
                            std::string_view logPrefix, const zx::log::Entry& logEntry) {
  if (userContext.IsCloudLocked()) {
    logEntry.Info(msg(logPrefix, "cloud locked, removal handled by sync root prefetch"));
    items[path] = ActionItem{.Op = Op::Noop};
    return false;
  }
  if (!info) return fail(info.error().wrap("failed to get identity entry info"));
  if (info->EntryInfo.Info.HasBeenCreatedOnServer == "0") {
    logEntry.Info(msg(logPrefix, "file has not been created on server, need to upload"));
    items[path] = ActionItem{.Op = Op::NeedUpload};
    return false;
  }
  // The times of the stat that preceded the open: the file's attribute data.
  const TimePoint statModTime = wholeSecondsOfNs(fileInfo.mtime_ns);
  const TimePoint statLastAccessTime = wholeSecondsOfNs(fileInfo.atime_ns);
  if (logEntry.Enabled(zx::log::Level::Trace)) {
    logEntry.WithField("path", path)
        .WithField("statModTime", rfc3339::format_local(statModTime))
        .WithField("statLastAccessTime", rfc3339::format_local(statLastAccessTime))
        .Trace(msg(logPrefix, "processing path"));
  }
  // Only a decision is logged, and most files need none.
  const auto entry = logEntry.Enabled(zx::log::Level::Info)
                         ? logEntry.WithField("entryInfo", uuid::format(info->EntryInfo.Info.EntryUUID))
                         : logEntry;
  const Op op = identifyActionForFile(now, statModTime, statLastAccessTime, info->EntryInfo.Info.LastLocalFSUpdate,
                                      fileInfo.size, info->StandardInfo, logPrefix, entry);
  if (op != Op::Noop) {
    items[path] = ActionItem{
        .Op = op, .StandardInfo = info->StandardInfo, .EntryInfo = info->EntryInfo, .LogicalSize = fileInfo.size};
  }
  return isPinned(info->StandardInfo);
}

}  // namespace

Op identifyActionForFile(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point statModTime,
                         std::chrono::system_clock::time_point statLastAccessTime,
                         std::chrono::system_clock::time_point entryModTime, std::int64_t logicalSize,
                         const cldapi::PlaceholderStandardInfo& standardInfo, std::string_view logPrefix,
                         const zx::log::Entry& logEntry) {
  const bool pinned = isPinned(standardInfo);
  const std::int64_t onDisk = standardInfo.OnDiskDataSize;
  auto decide = [&](Op op, std::string_view text) {
    logEntry.WithField("op", std::string(String(op))).Info(msg(logPrefix, text));
    return op;
  };
  if (placeholder::ContentMayHaveChanged(statModTime, entryModTime,
                                         standardInfo.InSyncState == platform::cfapi::CF_IN_SYNC_STATE_IN_SYNC,
                                         standardInfo.ModifiedDataSize)) {
    return decide(Op::NeedUpdate, "file has been modified");
  }
  // Left out of sync (the provider stopped between a confirmed create or update and its in-sync
  // mark): the write handler marks it in sync, or sends what changed.
  if (standardInfo.InSyncState != platform::cfapi::CF_IN_SYNC_STATE_IN_SYNC)
    return decide(Op::NeedUpdate, "file is not in sync");
  if (pinned && onDisk < logicalSize) return decide(Op::NeedReDownload, "file needs re-download due to pinned state");
  if (standardInfo.PinState == platform::cfapi::CF_PIN_STATE_UNPINNED && onDisk > 0)
    return decide(Op::NeedDehydrate, "file needs dehydration due to unpinned state");
  if (now > statLastAccessTime + std::chrono::hours(24) && onDisk > 0 && !pinned)
    return decide(Op::NeedDehydrate, "file needs dehydration due to expiration time");
  return Op::Noop;
}

zx::Result<std::chrono::system_clock::time_point> getFolderLastAccessTimeFromHandle(platform::win32::HANDLE handle) {
  auto basic = cldapi::GetFileBasicInfo(handle);
  if (!basic) return fail(basic.error().wrap("failed to get file basic info for folder"));
  if (basic->LastAccessTime == 0) return TimePoint{};
  return wholeSeconds(basic->LastAccessTime);
}

zx::Result<std::chrono::system_clock::time_point> getFolderLastAccessTimeFromPath(const std::string& path) {
  auto stat = platform::fs::Stat(path);
  if (!stat) return fail(stat.error().wrap("failed to stat path"));
  if (!stat->is_dir) return fail("path is not a directory");
  auto handle = osutil::OpenItemForAttributes(path);
  if (!handle) return fail(handle.error().wrap("failed to stat path"));
  auto t = getFolderLastAccessTimeFromHandle(*handle);
  platform::win32::CloseHandle(*handle);
  return t;
}

bool shouldSkipRescanOpenPathError(const zx::Error& err) {
  for (const zx::Error* e = &err; e != nullptr; e = e->cause())
    if (osutil::StatErrNotFound(*e)) return true;
  return false;
}

std::vector<orderedRescanItem> getSortedNeedTriggeredItems(const ActionItems& items,
                                                           const FolderLastAccessTimes& folderLastAccessTimes) {
  std::vector<orderedRescanItem> ordered;
  for (const auto& [path, item] : items) {
    if (item.Op != Op::NeedReTriggerFetch) continue;
    orderedRescanItem o{.path = path};
    if (auto t = folderLastAccessTimes.find(path); t != folderLastAccessTimes.end()) {
      o.hasLastAccessTime = true;
      o.lastAccessTime = t->second;
    }
    ordered.push_back(std::move(o));
  }
  // Folders accessed longest ago first; the rest by path.
  std::sort(ordered.begin(), ordered.end(), [](const orderedRescanItem& a, const orderedRescanItem& b) {
    if (a.hasLastAccessTime != b.hasLastAccessTime) return a.hasLastAccessTime;
    if (a.hasLastAccessTime && a.lastAccessTime != b.lastAccessTime) return a.lastAccessTime < b.lastAccessTime;
    return a.path < b.path;
  });
  return ordered;
}

}  // namespace zx::skyfold::rescan
