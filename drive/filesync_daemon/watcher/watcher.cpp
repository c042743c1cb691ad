/*
 * Watches a root folder and delivers its changes in batches, using two threads for each run.
 * Monitor turns notices into events and sends them through toDebouncer_ to Debounce, which filters
 * and merges them and sends each batch to the run's output queue; InjectChanges feeds the same
 * inbox. The inbox serves every run, while the context, the file-system watch and the threads
 * belong to one Run. mu_ guards starting, stopping and the choice of output queue.
 */
#include "drive/filesync_daemon/watcher/watcher.hpp"

#include <algorithm>
#include <thread>
#include <variant>

#include "common/context.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/watcher/batch.hpp"
#include "drive/filesync_daemon/watcher/filter.hpp"
#include "drive/fsnotify/fsnotify.hpp"
#include "platform/fs/paths.hpp"

namespace zx::watcher {

// The state of one start-to-stop run. It is shared so that an InjectChanges still sending keeps
// the context alive after Stop has let go of the run.
struct Watcher::Run {
  Cancellable life;
  std::unique_ptr<fsnotify::Watcher> fs;
  std::shared_ptr<OutgoingQueue> out;
  std::thread monitor;
  std::thread debouncer;
};

namespace {

Event FromFileSystem(fsnotify::Event&& e, const Clock& clock) {
  switch (e.op) {
    case fsnotify::Op::Create: return NewDriveEvent(Op::Create, std::move(e.name), {}, clock);
    case fsnotify::Op::Write: return NewDriveEvent(Op::Update, std::move(e.name), {}, clock);
    case fsnotify::Op::Remove: return NewDriveEvent(Op::Remove, std::move(e.name), {}, clock);
    case fsnotify::Op::Rename: return NewDriveEvent(Op::Rename, std::move(e.name), std::move(e.old_name), clock);
  }
  // An operation outside the cases above is passed on as an Update instead of being lost.
  return NewDriveEvent(Op::Update, std::move(e.name), {}, clock);
}

// Turns what the file system reports into events for the debouncer, until the run ends.
void Monitor(Watcher::Run& run, const std::string& root, DebounceQueue& toDebouncer, const Clock& clock,
             const logging::Entry& log) {
  const Context& ctx = run.life.ctx;
  for (;;) {
    auto notices = run.fs->Events().receive(ctx);
    if (!notices) return;
    std::vector<Event> events;
    events.reserve(notices->size());
    for (auto& notice : *notices) {
      if (auto* e = std::get_if<fsnotify::Event>(&notice)) {
        events.push_back(FromFileSystem(std::move(*e), clock));
      } else if (const auto& err = std::get<Error>(notice); err.is(fsnotify::ErrEventOverflow)) {
        log.Warn("local changes were lost, the whole root is looked at again");
        events.push_back(NewDriveEvent(Op::Update, root, {}, clock));
      } else {
        log.WithError(err).Error("file system watch failed");
      }
    }
    // A read that held nothing but errors gives the debouncer nothing to do.
    if (events.empty()) continue;
    if (!toDebouncer.send(std::move(events), ctx)) return;
  }
}

// Gathers events into batches and delivers each once it is due, until the run ends.
void Debounce(Watcher::Run& run, const std::string& root, DebounceQueue& toDebouncer,
              const WatcherSettings& settings) {
  const Context& ctx = run.life.ctx;
  const Clock& clock = *settings.clock;
  Batch batch;
  Clock::time_point first{}, last{};
  for (;;) {
    std::optional<std::vector<Event>> events;
    if (batch.Empty()) {
      auto got = toDebouncer.receive(ctx);
      if (!got) return;
      events = std::move(*got);
    } else {
      // With 2 s and 10 s, events at 0 s and 1 s are due at min(3, 10) = 3 s. If events keep
      // coming and the last was at 9 s, min(11, 10) = 10 s applies.
      auto due = std::min(last + settings.quietPeriod, first + settings.maxDelay);
      // Checked before more events are read, so that a steady stream cannot hold back a due batch.
      if (clock.now() >= due) {
        if (!run.out->send(batch.Take(), ctx)) return;
        continue;
      }
      events = toDebouncer.try_receive();
      if (!events) {
        auto [until_due, cancel] = with_deadline(ctx, due);
        auto got = toDebouncer.receive(until_due);
        cancel();
        if (!got) {
          // Without the end of the run, the failed receive means that the due time has come; the
          // next round sends the batch.
          if (ctx.done()) return;
          continue;
        }
        events = std::move(*got);
      }
    }
    bool added = false;
    for (auto& event : *events) {
      auto kept = FilterEvent(root, std::move(event));
      if (!kept) continue;
      // Set after the filter, so a rejected event neither starts a batch nor, through `added`,
      // prolongs the quiet period.
      if (batch.Empty()) first = clock.now();
      batch.Add(std::move(*kept));
      added = true;
    }
    if (added) last = clock.now();
  }
}

}  // namespace

Watcher::Watcher(std::string root, std::shared_ptr<OutgoingQueue> outgoingEvents,
                 std::shared_ptr<DebounceQueue> toDebouncer, std::string userID, WatcherSettings settings)
    : root_(platform::fs::Clean(root)),
      toDebouncer_(std::move(toDebouncer)),
      userID_(std::move(userID)),
      settings_(settings),
      out_(std::move(outgoingEvents)) {}

Watcher::~Watcher() { Stop(); }

Status Watcher::StartListeningForChanges() {
  std::lock_guard lock(mu_);
  if (run_) return {};
  auto fs = std::make_unique<fsnotify::Watcher>();
  // Done before out_ or run_ changes, so a failed start leaves the watcher as it was.
  if (auto added = fs->Add(root_); !added) return fail(added.error());
  if (out_->closed()) out_ = std::make_shared<OutgoingQueue>(out_->capacity(), *settings_.clock);

  auto run = std::make_shared<Run>(Run{with_cancel(Context::background(*settings_.clock)), std::move(fs), out_, {}, {}});
  auto log = logging::UserField(userID_).WithField("root", root_);
  // The threads hold plain pointers to the run and the watcher; Stop, which the destructor also
  // calls, joins them before either goes away.
  run->monitor = std::thread([this, run = run.get(), log] {
    Monitor(*run, root_, *toDebouncer_, *settings_.clock, log);
  });
  run->debouncer = std::thread([this, run = run.get()] { Debounce(*run, root_, *toDebouncer_, settings_); });
  run_ = std::move(run);
  return {};
}

// Cancelling comes first because it wakes both threads. The watch and the output queue close only
// after the joins, when nothing uses them any more. Holding mu_ during the joins is possible
// because neither thread locks it. A batch not yet delivered is dropped.
void Watcher::Stop() {
  std::lock_guard lock(mu_);
  if (!run_) return;
  run_->life.cancel();
  run_->monitor.join();
  run_->debouncer.join();
  run_->fs->Close();
  run_->out->close();
  run_.reset();
}

void Watcher::InjectChanges(const EventsMap& events) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is taken under mu_. The send below can block, and Stop needs mu_ to cancel
    // the context that releases it.
    run = run_;
  }
  if (!run || events.empty()) return;
  std::vector<Event> handed;
  handed.reserve(events.size());
  for (const auto& [path, event] : events) handed.push_back(event);
  std::sort(handed.begin(), handed.end(), ByID{});  // as they happened
  (void)toDebouncer_->send(std::move(handed), run->life.ctx);
}

std::shared_ptr<OutgoingQueue> Watcher::OutgoingEvents() const {
  std::lock_guard lock(mu_);
  return out_;
}

}  // namespace zx::watcher
