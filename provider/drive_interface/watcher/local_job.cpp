/*
 * Builds local jobs from events, orders them and works out their growing retry waits. NewLocalJob
 * fills in missing identifiers, then pairs the event with a shared Backoff, so copies of a job
 * advance the same wait.
 */
#include "provider/drive_interface/watcher/local_job.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/uuid.hpp"

namespace zx::skyfold::watcher {

std::string_view OpString(Op op) {
  switch (op) {
    case Op::Create: return "Create";
    case Op::Update: return "Update";
    case Op::Pinned: return "Pinned";
    case Op::Unpinned: return "Unpinned";
    case Op::Noop: return "Noop";
  }
  return "";
}

std::chrono::milliseconds Backoff::Next() {
  // Doubling comes before the return, so the initial value is never waited itself: 2s initial and
  // 120s max give 4, 8, 16, 32, 64, then 120s.
  current_ = std::min(max_, current_ * 2);
  ++sleepCount_;
  return current_;
}

bool Backoff::NextSleep(const Context& ctx) {
  clock_->sleep_for(Next(), ctx.stop_token());
  return !ctx.done();
}

int LocalJob::Compare(const LocalJob& other) const {
  if (int c = Event.Path.compare(other.Event.Path); c != 0) return c < 0 ? -1 : 1;
  if (Event.ID != other.Event.ID) return Event.ID < other.Event.ID ? -1 : 1;
  return 0;
}

Result<LocalJob> NewLocalJob(Event event, std::chrono::milliseconds initial, std::chrono::milliseconds max,
                             Clock& clock) {
  if (event.RequestID.empty()) event.RequestID = uuid::format(uuid::random_v4());
  if (event.Trace.empty()) {
    if (event.ID == 0) return fail("event ID cannot be zero when trace is not provided");
    // ID 17 gives "localchanges-17".
    event.Trace = fmt::format("{}-{}", TracePrefixLocalChanges, event.ID);
  }
  return LocalJob{std::move(event), std::make_shared<Backoff>(initial, max, clock)};
}

}  // namespace zx::skyfold::watcher
