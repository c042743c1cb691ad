#pragma once

// The unit of work of the local-change pipeline: a local event (what changed at a path) and the
// retry timing of its job, shared by every requeue of the job.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"

namespace zx::skyfold::watcher {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds DebounceInterval = 2s;
inline constexpr std::chrono::milliseconds EventJobBackoffInitial = 2s;
inline constexpr std::chrono::milliseconds EventJobBackoffMax = 120s;
inline constexpr std::size_t OutGoingEventChanSize = 1000;
inline constexpr std::size_t watcherDebouncerChanSize = 1024;
inline constexpr std::string_view TracePrefixLocalChanges = "localchanges";

enum class Op : int { Create = 0, Update = 1, Pinned = 2, Unpinned = 3, Noop = 4 };
std::string_view OpString(Op op);

using Reason = std::string;

struct Event {
  std::string Path;
  std::string OldPath;
  Op Action = Op::Create;
  std::uint64_t ID = 0;  // the directory event's time in Unix nanoseconds; 0 when injected without one
  bool IsOfInterest = false;
  watcher::Reason Reason;
  std::string Trace;
  std::string RequestID;
};

class Backoff {
 public:
  Backoff(std::chrono::milliseconds initial, std::chrono::milliseconds maxSleep, Clock& clock = Clock::system())
      : current_(initial), max_(maxSleep), clock_(&clock) {}

  // Doubles the wait up to the ceiling and waits that long; false when ctx ended first. The
  // attempt counts either way.
  bool NextSleep(const Context& ctx);
  // The same step without the wait, for callers that wait on a timer of their own.
  std::chrono::milliseconds Next();
  int SleepCount() const { return sleepCount_; }
  std::chrono::milliseconds Current() const { return current_; }

 private:
  std::chrono::milliseconds current_;
  std::chrono::milliseconds max_;
  int sleepCount_ = 0;
  Clock* clock_;
};

struct LocalJob {
  watcher::Event Event;
  std::shared_ptr<watcher::Backoff> Backoff;

  // Path byte by byte, then ID: a folder's job comes before those of the items inside it, and
  // the jobs of one path oldest first.
  int Compare(const LocalJob& other) const;
};

Result<LocalJob> NewLocalJob(Event event, std::chrono::milliseconds initial, std::chrono::milliseconds max,
                             Clock& clock = Clock::system());

}  // namespace zx::skyfold::watcher
