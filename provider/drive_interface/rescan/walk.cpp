#include <algorithm>
#include <functional>

#include <fmt/format.h>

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

zx::Result<classified> classifyOpened(walkState& w, const std::string& path, const osutil::OpenResult& opened,
                                      const zx::log::Entry& entry) {
  const bool isDir = opened.FileInfo.is_dir;
  auto started = Steady::now();
  auto state = cldapi::GetPlaceholderState(opened.Handle);
  w.getStateElapsed += SinceMs(started);
  if (!state) return fail(state.error().wrap("failed to get placeholder state"));
  const auto stateEntry = entry.WithField("placeholderStates", static_cast<std::uint64_t>(*state));
  if (!cldapi::IsPlaceholder(*state)) {
    stateEntry.Info(msg(w.logPrefix, isDir ? "dir not a placeholder, need to upload"
                                           : "file not a placeholder, need to upload"));
    w.items[path] = ActionItem{.Op = Op::NeedUpload};
    return classified{.walkContents = false};
  }
  if (isDir) {
    started = Steady::now();
    auto pending =
        resolveFolderAction(w.user, path, opened.Handle, w.items, w.lastAccessTimes, w.logPrefix, stateEntry);
    w.resolveFolderElapsed += SinceMs(started);
    if (!pending) return fail(pending.error());
    if (*pending) w.pendingFolders.push_back(path);
    return classified{.walkContents = true};
  }
  started = Steady::now();
  auto pinned = resolveFileAction(w.user, opened.Handle, path, w.now, opened.FileInfo, w.items, w.logPrefix, stateEntry);
  w.resolveFileElapsed += SinceMs(started);
  if (!pinned) return fail(pinned.error().wrap("failed to resolveFileAction"));
  if (*pinned) {
    if (w.user.IsDirectChildOfSyncRoot(path)) {
      stateEntry.Info(msg(w.logPrefix, "pinned file is child of sync root, skipping"));
    } else {
      const std::string parent = winpath::dir(path);
      if (std::find(w.foldersWithPinnedFile.begin(), w.foldersWithPinnedFile.end(), parent) ==
          w.foldersWithPinnedFile.end())
        w.foldersWithPinnedFile.push_back(parent);
    }
  }
  return classified{};
}

// Visits the folder's entries in lexical order of their names, each folder before its contents.
zx::Status walkFolder(walkState& w, const std::string& folder) {
  auto listed = kernel32::GetEntriesWithInfoNoCallback(folder);
  if (!listed) return fail(listed.error());
  auto entries = std::move(*listed);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const auto& e : entries) {
    if (w.user.Ctx.done()) {
      auto entry = w.logEntry;
      if (auto cause = w.user.Ctx.cause()) entry = entry.WithField("reason", cause->message());
      entry.Info(msg(w.logPrefix, "context cancelled, stopping rescan"));
      w.cancelled = true;
      return {};
    }
    const std::string path = folder + "\\" + e.Name;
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
    auto opened = osutil::OpenReturnValueClose<classified>(
        path, [&](const osutil::OpenResult& o) { return classifyOpened(w, path, o, entry); });
    if (opened.Err) {
      if (shouldSkipRescanOpenPathError(*opened.Err)) {
        entry.WithError(*opened.Err).Warn(msg(w.logPrefix, "skipping path"));
        continue;
      }
      return fail(opened.Err->wrap(fmt::format("failed to open path: {}", path)));
    }
    if (e.IsDir && opened.Value.walkContents) {
      if (auto walked = walkFolder(w, path); !walked) return walked;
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
  auto walked = walkFolder(w, root);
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
  if (userContext.IsCloudLocked()) {
    logEntry.Info(msg(logPrefix, "cloud locked, removal handled by sync root prefetch"));
    items[path] = ActionItem{.Op = Op::Noop};
    return false;
  }
  // The identity and the standard information are one record of the handle: read once, for
  // both the test of the server's copy and the action.
  auto info = placeholder::InfoFromHandle(handle);
  if (!info) return fail(info.error().wrap("failed to get identity entry info"));
  if (info->EntryInfo.Info.HasBeenCreatedOnServer == "0") {
    logEntry.Info(msg(logPrefix, "file has not been created on server, need to upload"));
    items[path] = ActionItem{.Op = Op::NeedUpload};
    return false;
  }
  // Both times from the one handle, so the walk never reads the file's data.
  auto basic = cldapi::GetFileBasicInfo(handle);
  if (!basic) return fail(basic.error().wrap("failed to get file info"));
  const TimePoint statModTime = wholeSeconds(basic->LastWriteTime);
  const TimePoint statLastAccessTime = wholeSeconds(basic->LastAccessTime);
  if (logEntry.Enabled(zx::log::Level::Trace)) {
    logEntry.WithField("path", path)
        .WithField("statModTime", rfc3339::format_local(statModTime))
        .WithField("statLastAccessTime", rfc3339::format_local(statLastAccessTime))
        .Trace(msg(logPrefix, "processing path"));
  }
  const auto entry = logEntry.WithField("entryInfo", uuid::format(info->EntryInfo.Info.EntryUUID));
  const Op op = identifyActionForFile(now, statModTime, statLastAccessTime, info->EntryInfo.Info.LastLocalFSUpdate,
                                      fileInfo.size, info->StandardInfo, logPrefix, entry);
  if (op != Op::Noop) {
    items[path] = ActionItem{
        .Op = op, .StandardInfo = info->StandardInfo, .EntryInfo = info->EntryInfo, .LogicalSize = fileInfo.size};
  }
  return isPinned(info->StandardInfo);
}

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
  if (statModTime > entryModTime) return decide(Op::NeedUpdate, "file has been modified");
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
  auto handle = osutil::OpenForAttributes(path);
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
