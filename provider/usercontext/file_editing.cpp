/*
 * Remembers what must wait until a file in use is closed, and tracks updates that others may wait
 * for. A refused change goes from CheckAndHandleAccessDenied to RecordFileEditing, which stores
 * one entry per path and merges it with what already waits there. An update is added as a job,
 * locked through GetJobAndLockUpdate, and ended by DeleteJob or ReleaseLock, which closes the
 * channel that waiters got from GetDoneChannel.
 */
#include "provider/usercontext/file_editing.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "provider/drive_interface/identity/from_handle.hpp"
#include "provider/osutil/open.hpp"

namespace zx::skyfold::usercontext {

HandleAccessDeniedOption WithNeedDehydrate() {
  return [](HandleAccessDeniedOptions& o) { o.NeedDehydrate = true; };
}

HandleAccessDeniedOption WithBlockWriteFunc(std::function<zx::Status()> blockWrite,
                                            std::shared_ptr<DeferredWriteBlock> pending) {
  // The lambda copies its captures into the options instead of moving them, so one option can be
  // applied repeatedly.
  return [blockWrite = std::move(blockWrite), pending = std::move(pending)](HandleAccessDeniedOptions& o) {
    o.BlockWrite = blockWrite;
    o.PendingWriteBlock = pending;
  };
}

// Looks for either phrase anywhere in the lower-cased message, so wrapping the error does not hide
// it. The phrases must therefore be written in lower case.
bool IsAccessDeniedError(const zx::Error* err) {
  if (err == nullptr) return false;
  const std::string text = zx::utf8::ToLower(err->message());
  return text.find("access is denied") != std::string::npos ||
         text.find("being used by another process") != std::string::npos;
}

FileEditingInfo MergeWaiting(FileEditingInfo next, const FileEditingInfo& earlier) {
  // Both fields are taken from the same entry, so a function is not paired with another entry's
  // pending block.
  if (!next.BlockWrite) {
    next.BlockWrite = earlier.BlockWrite;
    next.PendingWriteBlock = earlier.PendingWriteBlock;
  }
  // Once requested, dehydration stays requested: an earlier true with a later false gives true.
  next.NeedDehydrate = next.NeedDehydrate || earlier.NeedDehydrate;
  return next;
}

void StoreKeepingWaiting(FileEditingMap& fileEditing, const std::string& fullPath, FileEditingInfo info) {
  fileEditing.Update(fullPath, [&](std::optional<FileEditingInfo>& current) {
    current = current ? MergeWaiting(std::move(info), *current) : std::move(info);
  });
}

zx::Status CheckAndHandleAccessDenied(FileEditingMap& fileEditing, const std::string& userID, const zx::Status& err,
                                      const std::string& fullPath, const std::string& trace,
                                      const zx::log::Entry& logEntry,
                                      const std::vector<HandleAccessDeniedOption>& options) {
  if (err) {
    logEntry.Warn("[Access_Denied] No error to handle");
    return {};
  }
  // Other errors pass through unchanged. For a refusal the result is that of the recording, so
  // success here means queued, not carried out.
  if (!IsAccessDeniedError(&err.error())) return err;
  logEntry.Warn("[Access_Denied] queueing operations after file close");
  return RecordFileEditing(fileEditing, userID, fullPath, trace, logEntry, options);
}

zx::Status RecordFileEditing(FileEditingMap& fileEditing, const std::string& userID, const std::string& fullPath,
                             const std::string& trace, const zx::log::Entry& logEntry,
                             const std::vector<HandleAccessDeniedOption>& options) {
  HandleAccessDeniedOptions opts;
  for (const auto& apply : options) apply(opts);
  auto opened = osutil::openWrapper(fullPath);
  if (!opened) return zx::fail(opened.error().wrap("open file"));
  auto entry = identity::EntryInfoFromHandle(opened->Handle);
  // Closed before entry is checked, so a failed read does not leave the handle open.
  auto closed = opened->CleanUp();
  if (!entry) return zx::fail(entry.error().wrap("failed to get basic info from handle"));
  if (!closed) logEntry.WithError(closed.error()).Warn("[Access_Denied] failed to close file");

  FileEditingInfo info;
  info.FullPath = fullPath;
  info.UserID = userID;
  info.EntryInfo = std::move(*entry);
  info.Trace = trace;
  info.BlockWrite = std::move(opts.BlockWrite);
  info.PendingWriteBlock = std::move(opts.PendingWriteBlock);
  info.NeedDehydrate = opts.NeedDehydrate;
  // A later refusal of another change must not lose what waits for the close.
  StoreKeepingWaiting(fileEditing, fullPath, std::move(info));
  return {};
}

FileUpdateTracker NewFileUpdateTracker(GetJobAndLockUpdateFunc getJobAndLockUpdate) {
  return {std::make_shared<zx::ConcurrentMap<std::string, DoneChannel>>(),
          std::make_shared<zx::ConcurrentMap<std::string, FileUpdateJob>>(), std::move(getJobAndLockUpdate),
          std::make_shared<zx::ConcurrentMap<std::string, std::monostate>>(), std::make_shared<std::mutex>()};
}

// Reads the job without removing it and sets up the channel its waiters use. Holding the mutex
// over both steps keeps DeleteJobUnlessLocked from removing the job between them.
zx::Result<FileUpdateJob> GetJobAndLockUpdate(FileUpdateTracker& tracker, const std::string& fullPath) {
  const std::lock_guard guard(*tracker.Mutex);
  auto job = tracker.Tracker->Load(fullPath);
  if (!job) return zx::fail(fmt::format("job not found for {}", fullPath));
  // A second lock would orphan the waiters of the first.
  if (tracker.UpdateLocker->Load(fullPath)) return zx::fail(fmt::format("update of {} is locked already", fullPath));
  tracker.UpdateLocker->Store(fullPath, std::make_shared<zx::Channel<std::monostate>>(1));
  return std::move(*job);
}

void FileUpdateTracker::AddJob(const std::string& fullPath, FileUpdateJob job) { Tracker->Store(fullPath, std::move(job)); }

bool FileUpdateTracker::HasJob(const std::string& fullPath) const { return Tracker->Load(fullPath).has_value(); }

bool FileUpdateTracker::HasLock(const std::string& fullPath) const { return UpdateLocker->Load(fullPath).has_value(); }

zx::Result<DoneChannel> FileUpdateTracker::GetDoneChannel(const std::string& fullPath) const {
  auto done = UpdateLocker->Load(fullPath);
  if (!done) return zx::fail(fmt::format("done channel not found for {}", fullPath));
  if (!*done) return zx::fail("failed to cast val to done channel");
  return *done;
}

zx::Status FileUpdateTracker::DeleteJob(const std::string& fullPath) {
  Tracker->Delete(fullPath);
  // The job goes before the lock. In the other order, GetJobAndLockUpdate could pick up the
  // finished job again once the lock was gone.
  return ReleaseLock(fullPath);
}

// Returns true also when there was no job; false means the path is locked for an update and the
// job was left in place.
bool FileUpdateTracker::DeleteJobUnlessLocked(const std::string& fullPath) {
  const std::lock_guard guard(*Mutex);
  if (UpdateLocker->Load(fullPath)) return false;
  Tracker->Delete(fullPath);
  return true;
}

zx::Status FileUpdateTracker::ReleaseLock(const std::string& fullPath) {
  // Taken out of the map before it is closed, so later lookups do not find a closed channel. With
  // no lock there is nothing to do, so a second call succeeds too.
  auto done = UpdateLocker->LoadAndDelete(fullPath);
  if (!done) return {};
  if (!*done) return zx::fail(zx::Error("failed to cast val to done channel").wrap("failed to get done channel"));
  (*done)->close();
  return {};
}

}  // namespace zx::skyfold::usercontext
