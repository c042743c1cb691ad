#pragma once

// Files that another application holds open, with the changes that are to follow once they are
// closed; and the server updates of busy files that wait for that close.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/concurrent_map.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/sharded_map.hpp"
#include "provider/cldapi/entry_info.hpp"
#include "provider/osutil/write_block.hpp"

namespace zx::skyfold::usercontext {

// The write block waiting for a file's close: every cause added meanwhile and the last lock
// owner given, so that adds and removals while the file is open are not lost. Changed only under
// the write-block tracker's mutex.
struct DeferredWriteBlock {
  std::set<osutil::WriteBlockCause> Causes;
  std::string LockedByUserID;
};

struct FileEditingInfo {
  std::string FullPath;
  std::string ImagePath;    // set by the open handling
  std::string CommandLine;  // likewise
  cldapi::EntryInfoRequest EntryInfo;
  std::string UserID;
  std::string Trace;
  // Run by the close handling, which holds no tracker lock: a deferred write block takes the
  // write-block tracker's mutex itself. None when unset.
  std::function<zx::Status()> BlockWrite;
  std::shared_ptr<DeferredWriteBlock> PendingWriteBlock;  // what BlockWrite will apply
  bool NeedDehydrate = false;
};

using FileEditingMap = zx::ShardedMap<std::string, FileEditingInfo, 32>;

struct HandleAccessDeniedOptions {
  bool NeedDehydrate = false;
  std::function<zx::Status()> BlockWrite;
  std::shared_ptr<DeferredWriteBlock> PendingWriteBlock;
};
using HandleAccessDeniedOption = std::function<void(HandleAccessDeniedOptions&)>;

HandleAccessDeniedOption WithNeedDehydrate();
HandleAccessDeniedOption WithBlockWriteFunc(std::function<zx::Status()> blockWrite,
                                            std::shared_ptr<DeferredWriteBlock> pending = nullptr);

// Windows refused because another application holds the file: the text, in any letter case,
// says "access is denied" or "being used by another process".
bool IsAccessDeniedError(const zx::Error* err);

// `next` replaces `earlier` but keeps what waits for the close: a write block it does not bring
// itself and a dehydration either asked for.
FileEditingInfo MergeWaiting(FileEditingInfo next, const FileEditingInfo& earlier);
// Stores the record, merged with the one there in one step (MergeWaiting): a write block added
// meanwhile is not lost.
void StoreKeepingWaiting(FileEditingMap& fileEditing, const std::string& fullPath, FileEditingInfo info);

// A refusal becomes a record in `fileEditing` for after the close and counts as done (none is
// returned); a refusal whose file cannot be opened or identified returns that failure; any
// other error is returned unchanged.
zx::Status CheckAndHandleAccessDenied(FileEditingMap& fileEditing, const std::string& userID, const zx::Status& err,
                                      const std::string& fullPath, const std::string& trace,
                                      const zx::log::Entry& logEntry,
                                      const std::vector<HandleAccessDeniedOption>& options = {});
// The record itself, for a caller that has told the refusal by its own rule.
zx::Status RecordFileEditing(FileEditingMap& fileEditing, const std::string& userID, const std::string& fullPath,
                             const std::string& trace, const zx::log::Entry& logEntry,
                             const std::vector<HandleAccessDeniedOption>& options = {});

struct FileUpdateJob {
  std::uint64_t NewFileSize = 0;
  std::chrono::system_clock::time_point LastModificationTime;
  std::vector<std::uint8_t> Version;  // 32 bytes
};

// Closed once the pending update of its path has been applied; carries no values.
using DoneChannel = std::shared_ptr<zx::Channel<std::monostate>>;

struct FileUpdateTracker;
using GetJobAndLockUpdateFunc = std::function<zx::Result<FileUpdateJob>(FileUpdateTracker&, const std::string&)>;

// Copies share the maps. Mutex makes taking a lock and deleting an unlocked job each one step,
// so that an update never removes a job the close handling is applying.
struct FileUpdateTracker {
  std::shared_ptr<zx::ConcurrentMap<std::string, DoneChannel>> UpdateLocker;
  std::shared_ptr<zx::ConcurrentMap<std::string, FileUpdateJob>> Tracker;
  GetJobAndLockUpdateFunc GetJobAndLockUpdate;
  std::shared_ptr<zx::ConcurrentMap<std::string, std::monostate>> WaitingForNextUpdate;
  std::shared_ptr<std::mutex> Mutex = std::make_shared<std::mutex>();

  void AddJob(const std::string& fullPath, FileUpdateJob job);
  bool HasJob(const std::string& fullPath) const;
  bool HasLock(const std::string& fullPath) const;
  zx::Result<DoneChannel> GetDoneChannel(const std::string& fullPath) const;
  // Closes the path's done channel exactly once however many callers race: only the caller that
  // takes the lock entry out of the map closes it.
  zx::Status DeleteJob(const std::string& fullPath);
  // Ends the update lock of the path and releases its waiters; the job stays for a later close.
  zx::Status ReleaseLock(const std::string& fullPath);
  // Deletes the path's job unless its update is locked; false when locked.
  bool DeleteJobUnlessLocked(const std::string& fullPath);
};

FileUpdateTracker NewFileUpdateTracker(GetJobAndLockUpdateFunc getJobAndLockUpdate);
// The pending job of the path, with a new done channel stored as its update lock; fails when
// there is no job or its update is locked already.
zx::Result<FileUpdateJob> GetJobAndLockUpdate(FileUpdateTracker& tracker, const std::string& fullPath);

}  // namespace zx::skyfold::usercontext
