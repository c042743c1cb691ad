/*
 * Ranks injected jobs by their event's reason, then by ascending event ID.
 */
#include "provider/drive_interface/watcher/manual_inject_job.hpp"

namespace zx::skyfold::watcher {

int injectPriority(std::string_view reason) {
  return reason == ReasonUserInitiatedPin || reason == ReasonUserInitiatedUnpin ? 0 : 2;
}

int ManualInjectJob::Compare(const ManualInjectJob& other) const {
  const int mine = injectPriority(LocalJob.Event.Reason);
  const int theirs = injectPriority(other.LocalJob.Event.Reason);
  // Only the sign counts: a user's pin against another reason gives 0 - 2 = -2, so it sorts first.
  if (mine != theirs) return mine - theirs;
  const auto a = LocalJob.Event.ID, b = other.LocalJob.Event.ID;
  if (a != b) return a < b ? -1 : 1;
  return 0;
}

}  // namespace zx::skyfold::watcher
