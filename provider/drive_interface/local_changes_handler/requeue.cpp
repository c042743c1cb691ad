#include <fmt/format.h>

#include "common/uuid.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/logging/trace.hpp"
#include "provider/osutil/probes.hpp"

namespace zx::skyfold::local_changes_handler {

namespace {

constexpr std::string_view kRenameTempUpdateReason = "parsing renaming as update: old path is temp file";

bool contains(const Error& err, std::string_view text) { return err.message().find(text) != std::string::npos; }

void putBack(UserContext& user, LocalJob job, const log::Entry& logEntry) {
  auto entry = logEntry.WithField("numAttempts", job.Backoff->SleepCount());
  if (auto put = user.LocalChangesPriorityQueue->Put(std::move(job)); !put) {
    entry.WithError(put.error()).Error("[LOCAL] failed to requeue event");
    return;
  }
  (void)user.LocalChangesWaiting.try_send(std::monostate{});
}

}  // namespace

log::Entry jobLogEntry(const log::Entry& base, const watcher::Event& e) {
  return base.WithField("localEventPath", e.Path)
      .WithField("action", std::string(watcher::OpString(e.Action)))
      .WithField("eventID", e.ID)
      .WithField("requestID", e.RequestID)
      .WithField("trace", e.Trace);
}

localChangesHandler::localChangesHandler(std::shared_ptr<UserContext> userContext, LocalChangesFuncs driveHTTPFuncs,
                                         log::Entry logEntry, Clock& clock)
    : userContext_(std::move(userContext)),
      driveHTTPFuncs_(std::move(driveHTTPFuncs)),
      logEntry_(std::move(logEntry)),
      clock_(clock),
      // A wait for a requeue ends with the user: its task would otherwise linger up to 120 s.
      onUserEnd_(userContext_->Ctx.on_done([requeues = requeues_] { endRequeueWaits(*requeues); })) {}

localChangesHandler::~localChangesHandler() {
  onUserEnd_.stop();
  endRequeueWaits(*requeues_);
}

void localChangesHandler::endRequeueWaits(pendingRequeues& requeues) {
  std::map<std::uint64_t, Clock::Timer> ended;  // cancelled once the lock is released
  std::lock_guard lock(requeues.mu);
  requeues.ended = true;
  ended.swap(requeues.timers);
}

void localChangesHandler::handleLocalEventWithRequeue(LocalJob localEventJob) {
  auto& event = localEventJob.Event;
  if (event.RequestID.empty()) event.RequestID = uuid::format(uuid::random_v4());
  auto entry = jobLogEntry(logEntry_, event);
  if (event.ID == 0 && event.Trace.empty()) {
    entry.Error("[LOCAL] event has no ID and no Trace");
    return;
  }
  auto handled = handleLocalEvent(localEventJob);
  if (handled) return;
  const Error& err = handled.error();
  // The drive client refuses a second job for a file while one runs ("cloudFile job with
  // jobID=... is already in progress"). That job need not carry this edit: the drive client
  // reports a failed job before it lets it go, so the re-check that the report starts can be
  // refused by the very job that failed. An update is tried again after its wait, and then finds
  // the file in sync if the running job did carry it.
  if (contains(err, "is already in progress")) {
    entry.WithError(err).Warn("[LOCAL] already in progress");
    if (event.Action != watcher::Op::Update) return;
  } else if (err.is(kErrNotCreatedOnServer) || err.is(kErrNotAPlaceholder)) {
    // Only a swap gives the new file its entry's identity back; a file renamed over the old one
    // is a new plain file, which reaches its entry as a create of that name.
    if (event.Reason == kRenameTempUpdateReason && userContext_->IsTempFileSwapAwaited(event.Path)) {
      entry.WithError(err).Warn("[LOCAL] not yet converted back by HandleRenameTempCompletion, retrying as update");
    } else {
      entry.WithError(err).Warn("[LOCAL] ");
      event.Action = watcher::Op::Create;
    }
  } else if (contains(err, "The process cannot access the file because it is being used by another process.")) {
    entry.WithError(err).Warn("[LOCAL]  file is being used by another process. requeuing event");
  } else if (err.is(placeholder::kErrParentNotAPlaceholder)) {
    entry.WithError(err).Warn("[LOCAL] parent is not a placeholder, skipping requeue");
    return;
  } else if (osutil::StatErrNotFound(err)) {
    entry.WithError(err).Warn("[LOCAL] path not found, skipping requeue");
    return;
  } else {
    entry.WithError(err).Error("[LOCAL] requeuing event");
  }
  if (userContext_->IsSyncRootConnectionPaused()) {
    entry.Warn("[LOCAL] connection paused, skipping requeue");
    return;
  }
  event.Trace = fmt::format("retry-{}", localEventJob.Backoff->SleepCount() + 1);
  requeueWithSleep(std::move(localEventJob), entry.WithField("trace", event.Trace));
}

void localChangesHandler::requeueWithSleep(LocalJob localEventJob, const log::Entry& logEntry) {
  const Context& ctx = userContext_->Ctx;
  if (ctx.done()) {
    logging::LogReason(ctx, logEntry, "[LOCAL] exiting requeueWithSleep");
    return;
  }
  const auto wait = localEventJob.Backoff->Next();
  // Puts the job back by path once its wait is over; waits run on timers of the clock, not on a
  // task each, so a burst of failures costs no threads.
  auto requeue = [user = userContext_, logEntry](LocalJob job) { putBack(*user, std::move(job), logEntry); };
  if (wait <= Clock::duration::zero()) {
    requeue(std::move(localEventJob));
    return;
  }
  std::lock_guard lock(requeues_->mu);
  if (requeues_->ended) {
    logging::LogReason(ctx, logEntry, "[LOCAL] exiting requeueWithSleep");
    return;
  }
  const auto id = requeues_->next++;
  auto fire = [requeues = requeues_, id, requeue, job = std::move(localEventJob)]() mutable {
    Clock::Timer spent;
    {
      std::lock_guard lock(requeues->mu);
      auto it = requeues->timers.find(id);
      if (it == requeues->timers.end()) return;  // the user ended meanwhile
      spent = std::move(it->second);
      requeues->timers.erase(it);
    }
    requeue(std::move(job));
  };
  requeues_->timers.emplace(id, clock_.at(clock_.now() + wait, std::move(fire)));
}

void localChangesHandler::checkAgainAt(const std::string& path, const watcher::Event& cause) {
  watcher::Event again{.Path = path,
                       .Action = watcher::Op::Update,
                       .IsOfInterest = true,
                       .Trace = fmt::format("{}-after_server_rename", cause.Trace),
                       .RequestID = cause.RequestID};
  auto entry = jobLogEntry(logEntry_, again);
  putBack(*userContext_,
          LocalJob{std::move(again), std::make_shared<watcher::Backoff>(watcher::EventJobBackoffInitial,
                                                                        watcher::EventJobBackoffMax, clock_)},
          entry);
}

}  // namespace zx::skyfold::local_changes_handler
