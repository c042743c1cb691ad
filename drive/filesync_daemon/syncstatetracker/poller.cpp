// The poller: at every tick, the marker file in the user root is touched when the tree changed.

#include <mutex>

#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/syncstatetracker/syncstatetracker.hpp"
#include "drive/filesync_daemon/util/controller.hpp"
#include "platform/fs/fs.hpp"

namespace zx::syncstatetracker {
namespace pfs = platform::fs;

Status EntryStateTracker::markNewChanges(Clock::time_point now) {
  std::string marker = pfs::Join(config_->GetUserRoot(), kSyncStateFileName);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  auto touched = pfs::Chtimes(marker, ns, ns);
  if (touched) return {};
  if (!osutil::IsAbsent(touched.error())) return touched;
  // Only the file's times tell that the tree changed: it stays empty.
  auto created = pfs::Open(marker, pfs::kRead | pfs::kWrite | pfs::kCreate);
  if (!created) return fail(created.error());
  osutil::HideFile(marker, userID_);
  return created->Close();
}

void EntryStateTracker::poll(Clock::duration period) {
  Clock::time_point next = clock_.now() + period;
  for (;;) {
    auto now = clock_.now();
    auto waited = pollingController_->Stopped.receive_for(next > now ? next - now : Clock::duration::zero());
    if (!waited && waited.error().is(kErrTimeout)) {
      std::unique_lock lock(mu_);
      if (dirty_) {
        if (auto s = markNewChanges(clock_.now()); !s) {
          logging::UserField(userID_).WithField("err", s.error()).Warn("markNewChanges: failed");
        } else {
          dirty_ = false;
        }
      }
      next += period;
      if (next <= clock_.now()) next = clock_.now() + period;
      continue;
    }
    // The stop signal was closed.
    logging::UserField(userID_).Info("EntryStateTracker: Stop Called");
    (void)pollingController_->Done.try_send(true);
    return;
  }
}

void EntryStateTracker::StartPoller(Clock::duration period) {
  poller_ = std::thread([this, period] { poll(period); });
}

void EntryStateTracker::Stop() {
  std::call_once(stopOnce_, [this] {
    if (!poller_.joinable()) {
      pollingController_->Terminate();  // nothing answers a tracker that never polled
      return;
    }
    pollingController_->Stop();
    poller_.join();
  });
}

}  // namespace zx::syncstatetracker
