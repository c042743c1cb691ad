/*
 * Follows one edited file on three threads, which init starts and the destructor joins. Folder
 * notices pass from the monitor through toDebouncer to the debouncer, which sends batches to
 * outGoingEvents_. The probe sends its closing batch straight to that queue, so the two kinds of
 * batch have no fixed order. Channel waits and sleeps end with the context in life_, and the probe
 * tells callers what it saw through detectedFileOpened_ under mu_.
 */
#include "drive/filesync_daemon/watcher/swatcher.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/watcher/editors.hpp"
#include "drive/fsnotify/fsnotify.hpp"
#include "platform/fs/paths.hpp"
#include "platform/fs/process.hpp"

namespace zx::watcher {
namespace pfs = zx::platform::fs;
using namespace std::chrono_literals;

namespace {

// Counted from the first event of a batch and not extended by later ones: saves at 0 s and 1.9 s
// leave together at 2 s.
constexpr Clock::duration kDebouncePeriod = 2s;
constexpr Clock::duration kOpenProbePeriod = 5s;
constexpr Clock::duration kOpenWithin = 60s;

// Whether the handle tool's answer shows one of the editors holding the file. Its lines read
// "<program>   pid: <n>   type: File   <handle>: <path>"; the tool matches names by fragment,
// so the path must be the file's own.
bool HeldByEditor(std::string_view output, std::string_view path, const std::vector<std::string>& editors) {
  // Both captures are lazy: the program name stops before the blanks ahead of "pid:", and the path
  // stops before a carriage return, which would otherwise make the comparison with the file's path
  // fail.
  static const RE2 kLine(R"(^(\S.*?)\s+pid: \d+\s+type: File\s+[0-9A-Fa-f]+: (.*?)\r?$)");
  for (std::size_t at = 0; at < output.size();) {
    auto end = output.find('\n', at);
    std::string_view line = output.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // A last line without a newline moves `at` to the end, so it is still examined once and the
    // loop stops.
    at = end == std::string_view::npos ? output.size() : end + 1;
    std::string program, held;
    if (!RE2::FullMatch(line, kLine, &program, &held)) continue;
    if (!pfs::EqualFold(held, path)) continue;
    if (std::any_of(editors.begin(), editors.end(), [&](const std::string& e) { return pfs::EqualFold(e, program); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct SWatcher::Tasks {
  std::string nativePath;
  std::vector<std::string> editors;
  std::unique_ptr<fsnotify::Watcher> fs;
  Channel<std::vector<Event>> toDebouncer{0};
  std::thread monitor, debouncer, probe;
};

SWatcher::SWatcher(std::string filepath, std::string userID, std::string trace, Context ctx,
                   std::mutex& mutexHandleExe, Clock::duration checkFileClosedInterval,
                   std::shared_ptr<SWatcherQueue> outGoingEvents)
    : filepath_(std::move(filepath)),
      userID_(std::move(userID)),
      trace_(std::move(trace)),
      life_(with_cancel(ctx)),
      mutexHandleExe_(mutexHandleExe),
      checkFileClosedInterval_(checkFileClosedInterval),
      outGoingEvents_(std::move(outGoingEvents)) {}

// The tasks are taken out under mu_ but joined without it: the probe locks mu_ in
// setDetectedFileOpen, so joining under the lock could deadlock. The file-system watch closes
// after the joins because the monitor reads from it until it ends. A tool run already begun is
// waited for, since it gets no context.
SWatcher::~SWatcher() {
  life_.cancel();
  std::unique_ptr<Tasks> tasks;
  {
    std::lock_guard lock(mu_);
    tasks = std::move(tasks_);
  }
  if (!tasks) return;
  for (auto* t : {&tasks->monitor, &tasks->debouncer, &tasks->probe}) t->join();
  tasks->fs->Close();
}

// Stays true after the editor has closed the file; nothing sets it back.
bool SWatcher::HasDetectedFileOpen() const {
  std::lock_guard lock(mu_);
  return detectedFileOpened_;
}

void SWatcher::setDetectedFileOpen() {
  std::lock_guard lock(mu_);
  detectedFileOpened_ = true;
}

Status SWatcher::init() {
  std::lock_guard lock(mu_);
  // tasks_ is set only at the end of a successful init, so a call after a failed one goes through
  // all the checks again.
  if (tasks_) return {};
  if (auto tool = osutil::GetHandleExePathAndVerifyHash(); !tool) return fail(tool.error());
  const std::string ext = Ext(filepath_);
  const auto* editors = EditorPrograms(ext);
  if (!editors) return fail(fmt::format("cannot locate file extension {} in the hard-coded configuration", ext));
  auto native = pfs::Resolve(filepath_);
  if (!native) return fail(native.error());

  auto tasks = std::make_unique<Tasks>();
  tasks->nativePath = *native;
  tasks->editors = *editors;
  tasks->fs = std::make_unique<fsnotify::Watcher>();
  // The folder also reports its other files, which the monitor drops by name. This is the last
  // step that can return an error, and it comes before the first thread: leaving with a joinable
  // std::thread in Tasks would terminate the program.
  if (auto watched = tasks->fs->Add(pfs::Dir(*native)); !watched) return fail(watched.error());

  const Context ctx = life_.ctx;
  const auto log = logging::UserField(userID_).WithField("trace", trace_).WithField("filepath", filepath_);
  // The threads keep this plain pointer; the object stays at its address when the unique_ptr moves
  // into tasks_.
  Tasks* t = tasks.get();

  // The file's changes, whatever their kind, are saves to look at: an editor may write the file
  // in place or put a new one in its place.
  t->monitor = std::thread([this, t, ctx, log] {
    for (;;) {
      auto notices = t->fs->Events().receive(ctx);
      if (!notices) break;
      std::vector<Event> events;
      for (const auto& notice : *notices) {
        if (const auto* e = std::get_if<fsnotify::Event>(&notice)) {
          // The old name matches when the file is moved aside, the new one when another file is
          // renamed onto it.
          if (e->name == t->nativePath || e->old_name == t->nativePath) {
            events.push_back(NewDriveEvent(Op::Update, filepath_, {}, ctx.clock()));
          }
        } else {
          log.WithError(std::get<Error>(notice)).Error("file system watch of the edited file failed");
        }
      }
      if (!events.empty() && !t->toDebouncer.send(std::move(events), ctx)) break;
    }
    t->toDebouncer.close();
  });

  t->debouncer = std::thread([this, t, ctx] {
    Clock& clock = ctx.clock();
    EventsMap batch;
    Clock::time_point first{};
    for (;;) {
      Result<std::vector<Event>> got = std::vector<Event>{};
      if (batch.empty()) {
        got = t->toDebouncer.receive(ctx);
      } else {
        auto [untilDue, cancel] = with_deadline(ctx, first + kDebouncePeriod);
        got = t->toDebouncer.receive(untilDue);
        cancel();
        // With a batch pending, an error while the context lives and the channel is open means
        // that the deadline passed, so the batch is due. Other errors end the loop, and a batch
        // still being gathered is dropped.
        if (!got && !ctx.done() && !got.error().is(kErrChannelClosed)) {
          if (!outGoingEvents_->send(std::exchange(batch, {}), ctx)) break;
          continue;
        }
      }
      if (!got) break;
      if (batch.empty()) first = clock.now();
      for (auto& e : *got) batch[e.Path] = std::move(e);
    }
    // Only the debouncer closes the queue. The probe's end leaves it open, so saves are still
    // delivered after a FileClosed batch.
    outGoingEvents_->close();
  });

  t->probe = std::thread([this, t, ctx, log] {
    Clock& clock = ctx.clock();
    auto held = [&]() -> Result<bool> {
      // The tool is checked again before each run, so one changed since init gives an error
      // instead of being run.
      auto tool = osutil::GetHandleExePathAndVerifyHash();
      if (!tool) return fail(tool.error());
      Result<platform::fs::ProgramResult> run = fail("not run");
      {
        std::lock_guard turn(mutexHandleExe_);
        run = platform::fs::RunProgram({*tool, "-accepteula", "-nobanner", t->nativePath});
      }
      if (!run) return fail(run.error());
      // A failed run is an error and not "not held", which the second loop would take for a closed
      // file.
      if (run->exit_code != 0) return fail(fmt::format("handle.exe exit status {}: {}", run->exit_code, run->output));
      return HeldByEditor(run->output, t->nativePath, t->editors);
    };
    auto deliverClosed = [&] {
      (void)outGoingEvents_->send(EventsMap{{filepath_, NewDriveEvent(Op::FileClosed, filepath_, {}, clock)}}, ctx);
    };
    // Ticks keep to a fixed schedule unless a look overruns it. With a tick at 10 s and a period
    // of 5 s, a 2 s run leaves the next tick at 15 s, while a 7 s run puts it at 17 s, at once.
    auto nextTick = [&](Clock::time_point tick, Clock::duration period) {
      return std::max(tick + period, clock.now());
    };

    const auto start = clock.now();
    auto tick = start;
    for (;;) {
      tick = nextTick(tick, kOpenProbePeriod);
      if (!clock.sleep_until(tick, ctx.stop_token())) return;
      auto open = held();
      if (!open) {
        log.WithError(open.error()).Error("failed to run the handle tool, no longer watching for the editor");
        return;
      }
      if (*open) break;
      // Tested after the look, so a file found open at the 60 s tick still counts as open. With no
      // overruns that is the twelfth look.
      if (tick - start >= kOpenWithin) {
        log.Info("the file was never seen open in its editor");
        deliverClosed();
        return;
      }
    }
    setDetectedFileOpen();
    log.Info("the file is open in its editor");
    for (;;) {
      tick = nextTick(tick, checkFileClosedInterval_);
      if (!clock.sleep_until(tick, ctx.stop_token())) return;
      auto open = held();
      if (!open) {
        log.WithError(open.error()).Error("error check file closed");
        continue;
      }
      if (!*open) {
        log.Info("the editor closed the file");
        deliverClosed();
        return;
      }
    }
  });

  tasks_ = std::move(tasks);
  return {};
}

}  // namespace zx::watcher
