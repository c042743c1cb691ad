#include "provider/drive_interface/watcher/watcher.hpp"

#include <memory>
#include <optional>
#include <vector>

#include "common/ahead_work.hpp"
#include "provider/osutil/probes.hpp"

namespace zx::skyfold::watcher {

namespace {

log::Entry WithReason(const log::Entry& log, const Context& ctx) {
  auto cause = ctx.cause();
  return cause ? log.WithField("reason", cause->message()) : log;
}

// The existence tests of a flush, each a status read of its own: those of a large flush are
// made ahead by helper threads while the flush takes the events in order. Small flushes are not
// worth the hand-over.
constexpr std::size_t kTestAheadFrom = 64;

// Directory events the monitor takes from the watcher at most at once: all that its channel holds.
constexpr std::size_t kEventsTakenAtOnce = 256;

class existenceTests {
 public:
  explicit existenceTests(const EventsCache& cache) {
    if (cache.size() < kTestAheadFrom) return;
    auto made = std::make_shared<results>();
    for (const auto& [path, event] : cache) made->paths.push_back(path);
    made->found.resize(made->paths.size());
    // The helpers hold the results by shared ownership: one may still end its test after Stop.
    ahead_ = AheadWork::Start(made->paths.size(),
                              [made](std::size_t i) { made->found[i] = osutil::Exists(made->paths[i]); });
    made_ = std::move(made);
  }
  ~existenceTests() {
    if (ahead_) ahead_->Stop();
  }
  existenceTests(const existenceTests&) = delete;
  existenceTests& operator=(const existenceTests&) = delete;

  // The test of the cache's i-th path.
  Result<std::optional<platform::fs::FileInfo>> Of(std::size_t i, const std::string& path) {
    if (ahead_ && ahead_->Await(i)) return std::move(made_->found[i]);
    return osutil::Exists(path);
  }

 private:
  struct results {
    std::vector<std::string> paths;
    std::vector<Result<std::optional<platform::fs::FileInfo>>> found;
  };
  std::shared_ptr<results> made_;
  std::shared_ptr<AheadWork> ahead_;
};

}  // namespace

Result<std::unique_ptr<Watcher>> NewWatcher(const Context& ctx, CancelCauseFn cancelFunc,
                                            std::shared_ptr<Channel<Batch>> outGoingEvents, std::string userID,
                                            std::chrono::milliseconds debouceInterval,
                                            std::chrono::milliseconds eventJobBackoffInitial,
                                            std::chrono::milliseconds eventJobBackoffMax) {
  auto dir = dirwatch::NewWatcher();
  if (!dir) return fail(dir.error().wrap("failed to create watcher"));
  std::unique_ptr<Watcher> w(new Watcher());
  w->watcher_ = std::move(*dir);
  w->ctx_ = with_cancel(ctx);
  w->cancelCauseFunc_ = std::move(cancelFunc);
  w->outGoingEvents_ = std::move(outGoingEvents);
  w->debouncerInterval_ = debouceInterval;
  w->userID_ = std::move(userID);
  w->eventJobBackoffInitial_ = eventJobBackoffInitial;
  w->eventJobBackoffMax_ = eventJobBackoffMax;
  return w;
}

Watcher::~Watcher() {
  ctx_.cancel(Error("watcher destroyed"));
  for (auto& t : tasks_) t.join();
}

Status Watcher::StartListeningForChanges(const std::string& syncRootPath) {
  if (auto st = watcher_->Add(syncRootPath); !st) return fail(st.error().wrap("failed to add " + syncRootPath + " to watcher"));
  auto logEntry = log::Entry().WithField("userID", userID_).WithField("syncRootPath", syncRootPath);
  tasks_.emplace_back([this, logEntry] { debounceParsedEvent(logEntry); });
  tasks_.emplace_back([this, logEntry] { monitor(logEntry); });
  return {};
}

void Watcher::monitor(log::Entry logEntry) {
  // The directory watcher's errors are only logged; they have a reader of their own so that the
  // events never wait behind them.
  std::thread errors([this, logEntry] {
    while (auto err = watcher_->Errors().receive()) logEntry.WithError(*err).Error("[Watcher] dirwatch error");
  });
  const Context& ctx = ctx_.ctx;
  std::vector<Event> wanted;
  for (;;) {
    // The events waiting are taken and passed on together: one thread hand-over for a run of
    // them rather than for each.
    auto fsEvents = watcher_->Events().receive_all(ctx, kEventsTakenAtOnce);
    if (!fsEvents) {
      if (ctx.done()) {
        WithReason(logEntry, ctx).Info("[Watcher] exiting dirwatch monitor loop");
      } else {
        logEntry.Error("[Watcher] Watcher.Events channel closed");
      }
      break;
    }
    // Records below the logger's level go nowhere, so their fields are not made.
    const bool detailed = logEntry.Enabled(log::Level::Warning);
    for (const auto& fsEvent : *fsEvents) {
      auto entry = detailed ? logEntry.WithField("fsEvent", fsEvent.String()) : logEntry;
      auto parsed = parseFSEvent(fsEvent, entry);
      if (!parsed) {
        logEntry.WithField("fsEvent", fsEvent.String())
            .WithError(parsed.error())
            .Error("[Watcher] failed to interpret event");
        continue;
      }
      entry.Trace("[Watcher] parsed dirwatch event");
      if (!parsed->IsOfInterest) continue;
      entry.Trace("[Watcher] sending event to debouncer");
      wanted.push_back(std::move(*parsed));
    }
    // The context ended when this fails: the next receive says so.
    (void)toDebouncer_.send_all(wanted, ctx);
    wanted.clear();
  }
  if (auto st = watcher_->Close(); !st) logEntry.WithError(st.error()).Error("[Watcher] failed to close watcher");
  toDebouncer_.close();
  errors.join();
}

void Watcher::debounceParsedEvent(log::Entry logEntry) {
  const Context& ctx = ctx_.ctx;
  Clock& clock = Clock::system();
  logEntry.WithField("debouncerInterval", debouncerInterval_.count()).Trace("[Watcher] debouncer listening");
  EventsCache cache;
  auto deadline = clock.now() + debouncerInterval_;
  for (;;) {
    auto now = clock.now();
    if (now >= deadline) {
      if (!cache.empty()) flushToOutGoingEvent(cache, logEntry);
      deadline = clock.now() + debouncerInterval_;
      continue;
    }
    auto events = toDebouncer_.receive_all_for(deadline - now, watcherDebouncerChanSize);
    if (!events) {
      if (events.error().is(kErrTimeout)) continue;
      if (ctx.done()) {
        WithReason(logEntry, ctx).Info("[Watcher] ctx cancelled, stopping debouncer");
      } else {
        logEntry.Warn("[WATCHER] input channel closed");
      }
      // The handler learns from the closed channel that no batch will follow.
      outGoingEvents_->close();
      return;
    }
    bool stored = false;
    for (auto& event : *events) {
      logEntry.Trace("[WATCHER] debouncer received event");
      auto cached = cache.find(event.Path);
      if (cached != cache.end() && cached->second.Action == event.Action) {
        // The repeat is dropped but not why it came: a save through a temporary file must stay
        // one after a read or a write of the file in the same quiet period.
        if (cached->second.Reason.empty()) cached->second.Reason = std::move(event.Reason);
        continue;
      }
      if (cached != cache.end()) {
        flushToOutGoingEvent(cache, logEntry);
      } else {
        logEntry.Trace("[WATCHER] adding new event");
      }
      std::string path = event.Path;
      cache.emplace(std::move(path), std::move(event));
      stored = true;
    }
    if (stored) deadline = clock.now() + debouncerInterval_;
  }
}

void Watcher::flushToOutGoingEvent(EventsCache& cache, const log::Entry& logEntry) {
  const Context& ctx = ctx_.ctx;
  if (ctx.done()) {
    WithReason(logEntry, ctx).Info("[Watcher] ctx cancelled");
    return;
  }
  Batch batch;
  existenceTests tests(cache);
  std::size_t index = 0;
  for (auto& [path, event] : cache) {
    auto entry = logEntry.WithField("path", path);
    auto info = tests.Of(index++, path);
    if (!info) {
      entry.WithError(info.error()).Warn("[Watcher] error checking if file exists");
      continue;
    }
    if (!*info) {
      entry.Trace("[Watcher] file not exist, skipping");
      continue;
    }
    entry.Trace("[Watcher] adding event to outGoingEvents");
    auto job = NewLocalJob(std::move(event), eventJobBackoffInitial_, eventJobBackoffMax_);
    if (!job) {
      entry.WithError(job.error()).Error("[Watcher] error creating LocalEventJob");
      continue;
    }
    batch.push_back(std::move(*job));
  }
  if (!batch.empty()) {
    logEntry.WithField("numEvents", batch.size()).Trace("[Watcher] flushing events to outGoingEvents");
    (void)outGoingEvents_->send(std::move(batch), ctx);
  }
  cache.clear();
}

}  // namespace zx::skyfold::watcher
