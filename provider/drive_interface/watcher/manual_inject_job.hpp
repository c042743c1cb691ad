#pragma once

// The element of the manual-inject priority queue: a local job injected by the pin rules, handed
// out by how urgent its reason is, a user's own pin or unpin first.

#include <string_view>

#include "provider/drive_interface/watcher/local_job.hpp"

namespace zx::skyfold::watcher {

inline constexpr std::string_view ReasonUserInitiatedPin = "UserInitiatedPin";
inline constexpr std::string_view ReasonUserInitiatedUnpin = "UserInitiatedUnpin";

// 0 for a user's pin or unpin, 2 for anything else; lower leaves first.
int injectPriority(std::string_view reason);

struct ManualInjectJob {
  watcher::LocalJob LocalJob;

  // Priority, then event ID.
  int Compare(const ManualInjectJob& other) const;
};

// The order of a queue that refuses only the very same job: jobs that compare equal but carry
// their own backoff records are different jobs and both wait.
template <class Job>
struct QueueOrder {
  bool operator()(const Job& a, const Job& b) const {
    if (int c = a.Compare(b); c != 0) return c < 0;
    return backoffOf(a) < backoffOf(b);
  }
  static const Backoff* backoffOf(const watcher::LocalJob& j) { return j.Backoff.get(); }
  static const Backoff* backoffOf(const ManualInjectJob& j) { return j.LocalJob.Backoff.get(); }
};

}  // namespace zx::skyfold::watcher
