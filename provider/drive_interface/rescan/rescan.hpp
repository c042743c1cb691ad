#pragma once

// The rescan repairs what the watcher and the callbacks missed: a walk of the user's whole sync
// root classifies every entry against the file system, and the actions then upload, update,
// re-download, dehydrate or re-fetch what needs it. A dry run walks and only counts.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "platform/fs/fs.hpp"
#include "platform/win32/types.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/cldapi/placeholder_info.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::rescan {

using usercontext::UserContext;

enum class Op : int {
  NeedUpload = 0,
  NeedUpdate = 1,
  NeedDehydrate = 2,
  NeedReDownload = 3,
  NeedReTriggerFetch = 4,
  NeedEnablePopulateOnDemand = 5,
  Noop = 6,
};
// "Noop" for any value outside the six actions.
std::string_view String(Op op);

// The six actions in the order the dry run reports them.
inline constexpr Op AllOps[] = {Op::NeedUpload,     Op::NeedUpdate,         Op::NeedReDownload,
                                Op::NeedDehydrate,  Op::NeedReTriggerFetch, Op::NeedEnablePopulateOnDemand};

struct ActionItem {
  rescan::Op Op = rescan::Op::Noop;
  cldapi::PlaceholderStandardInfo StandardInfo;
  cldapi::EntryInfoRequest EntryInfo;
  std::int64_t LogicalSize = 0;
};

// One walk's items by full path; a path has at most one.
using ActionItems = std::map<std::string, ActionItem>;
using FolderLastAccessTimes = std::map<std::string, std::chrono::system_clock::time_point>;

struct orderedRescanItem {
  std::string path;
  bool hasLastAccessTime = false;
  std::chrono::system_clock::time_point lastAccessTime;
};

struct DryRunStats {
  std::string TimestampRFC3339;
  std::int64_t ElapsedMs = 0;
  int TotalActionItems = 0;
  std::map<std::string, int> CountsByOp;
  std::map<std::string, std::vector<std::string>> PathsByOp;
};

// One full rescan under the user's rescan mutex: the walk, then the actions. Only a failed walk
// fails it; failures of single items are logged.
zx::Status RunWithMutex(const std::shared_ptr<UserContext>& userContext, const std::string& trace,
                        const zx::log::Entry& logEntry);

// The walk and classification only; the caller holds the rescan mutex. "now" of the 24-hour
// rule is `clock`'s time at the start (the user's context's clock when none is given).
zx::Result<ActionItems> Rescan(UserContext& userContext, std::string_view logPrefix, const zx::log::Entry& logEntry,
                               const zx::Clock* clock = nullptr);

// A walk without actions, counted per action for the diagnostics pages.
zx::Result<DryRunStats> DryRun(UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry);

// Carries out the items: the folder re-fetches first, in their order, then the rest. Always
// succeeds; a failed item is logged.
zx::Status HandleRescanItem(const std::shared_ptr<UserContext>& userContext, const ActionItems& items,
                            const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntry);
zx::Status handleRescanAction(const std::shared_ptr<UserContext>& userContext, const std::string& path,
                              const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntry,
                              const ActionItem& item);

// Whether the folder is pending (its item decided after the walk).
zx::Result<bool> resolveFolderAction(UserContext& userContext, const std::string& path,
                                     platform::win32::HANDLE folderHandle, ActionItems& items,
                                     FolderLastAccessTimes& folderLastAccessTimes, std::string_view logPrefix,
                                     const zx::log::Entry& logEntry);
// Whether the file is pinned.
zx::Result<bool> resolveFileAction(UserContext& userContext, platform::win32::HANDLE handle, const std::string& path,
                                   std::chrono::system_clock::time_point now, const platform::fs::FileInfo& fileInfo,
                                   ActionItems& items, std::string_view logPrefix, const zx::log::Entry& logEntry);
Op identifyActionForFile(std::chrono::system_clock::time_point now, std::chrono::system_clock::time_point statModTime,
                         std::chrono::system_clock::time_point statLastAccessTime,
                         std::chrono::system_clock::time_point entryModTime, std::int64_t logicalSize,
                         const cldapi::PlaceholderStandardInfo& standardInfo, std::string_view logPrefix,
                         const zx::log::Entry& logEntry);

zx::Result<std::chrono::system_clock::time_point> getFolderLastAccessTimeFromHandle(platform::win32::HANDLE handle);
zx::Result<std::chrono::system_clock::time_point> getFolderLastAccessTimeFromPath(const std::string& path);
bool shouldSkipRescanOpenPathError(const zx::Error& err);
std::vector<orderedRescanItem> getSortedNeedTriggeredItems(const ActionItems& items,
                                                           const FolderLastAccessTimes& folderLastAccessTimes);

bool checkIfStillExists(const std::string& path, std::string_view logPrefix, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::rescan
