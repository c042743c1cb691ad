/*
 * Decides what a pinned file still needs. An empty file is read on the spot, one whose on-disk
 * size equals its logical size is left alone, and the rest become jobs in HydrateOutOfBandJobs,
 * keyed by path. A wake-up signal follows each job, so the returned status can carry an error only
 * from the empty-file path.
 */
#include "common/uuid.hpp"
#include "platform/fs/fs.hpp"
#include "provider/drive_interface/local_changes_handler/pin.hpp"
#include "provider/osutil/probes.hpp"

namespace zx::skyfold::local_changes_handler {

namespace {

constexpr std::string_view kPinnedPrefix = "[LOCAL_PINNED] ";

std::string msg(std::string_view prefix, std::string_view text) { return std::string(prefix).append(text); }

}  // namespace

zx::Status HandlePinnedStateAsync(usercontext::UserContext& userContext, std::int64_t onDiskDataSize,
                                  std::int64_t logicalSize, const std::string& path, const std::string& trace,
                                  const zx::log::Entry& logEntry, const cldapi::EntryInfoRequest& entryInfo) {
  const auto entry = logEntry.WithField("onDiskDataSize", onDiskDataSize)
                         .WithField("logicalSize", logicalSize)
                         .WithField("trace", trace);
  // Must come before the equality test: 0 == 0 would otherwise return without the read that an
  // empty file needs.
  if (onDiskDataSize == 0 && logicalSize == 0) return hydrate0KbPlaceholder(path, kPinnedPrefix, entry);
  // Only an exact match stops here. For a size of 100, both 40 and 150 bytes on disk go on to the
  // queue.
  if (onDiskDataSize == logicalSize) {
    entry.Info(msg(kPinnedPrefix, "onDiskDataSize == logicalSize, nothing to do"));
    return {};
  }
  queueHydrateJob(userContext, logicalSize, path, trace, kPinnedPrefix, entry, entryInfo);
  return {};
}

void queueHydrateJob(usercontext::UserContext& userContext, std::int64_t logicalSize, const std::string& fullPath,
                     const std::string& trace, std::string_view logPrefix, const zx::log::Entry& logEntry,
                     const cldapi::EntryInfoRequest& entryInfo) {
  logEntry.Info(msg(logPrefix, "placeholder is dehydrated, hydrating it"));
  auto job = usercontext::NewHydrateJob(userContext.Ctx);
  job->RequestID = uuid::format(uuid::random_v4());
  job->FullPath = fullPath;
  job->EntryInfo = entryInfo;
  job->OutOfBand = true;
  job->RequiredLength = logicalSize;
  // Needs the RequestID set above, so that lines logged through the job can be matched to this
  // request.
  job->LogEntry = logEntry.WithField("requestID", job->RequestID);
  job->Trace = trace;
  // Stored before the signal is sent, so a handler woken by it finds the job.
  userContext.HydrateOutOfBandJobs->Put(fullPath, std::move(job));
  // A pending signal already wakes the handler, which finds every queued job.
  (void)userContext.HydrateJobWaiting.try_send(std::monostate{});
}

zx::Status hydrate0KbPlaceholder(const std::string& path, std::string_view logPrefix, const zx::log::Entry& logEntry) {
  auto exists = osutil::Exists(path);
  if (!exists) return fail(exists.error().wrap("failed to check if path exists"));
  // The file may have gone since its event was raised; that counts as success, with nothing left
  // to complete.
  if (!*exists) {
    logEntry.Info(msg(logPrefix, "0kb placeholder does not exist, nothing to do"));
    return {};
  }
  // Sizes of 0 and 0 fit a folder as well, so the type is checked before the read.
  if ((*exists)->is_dir) return fail("[LOCAL_PINNED] 0kb placeholder is a directory, cannot hydrate");
  // The content is dropped; only whether the read succeeded matters.
  if (auto read = platform::fs::ReadFile(path); !read)
    return fail(read.error().wrap("failed to read 0kb file placeholder to trigger status icon update"));
  logEntry.Info(msg(logPrefix, "detected 0kb placeholder, no action needed"));
  return {};
}

}  // namespace zx::skyfold::local_changes_handler
