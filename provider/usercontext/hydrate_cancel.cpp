#include "provider/osutil/paths.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {

void UserContext::CancelHydrateOutOfBandFile(const std::string& path, const zx::log::Entry& log) {
  if (HydrateOutOfBandJobs->Remove(path))
    log.WithField("path", path).Info("[CANCEL_HYDRATION] removed pending hydrate job from queue");
}

void UserContext::CancelHydratingFile(const std::string& path, const zx::log::Entry& log) {
  CancelHydrateOutOfBandFile(path, log);
  auto l = log.WithField("path", path);
  // The entry stays: the hydration removes it once it has stopped.
  auto running = OnGoingDownloading->Load(path);
  if (!running || !*running) {
    l.Trace("[CANCEL_HYDRATION] not in onGoingDownloading");
    return;
  }
  (*running)->CancelFunc(zx::Error("local pin state changed to UNPINNED"));
  l.Info("[CANCEL_HYDRATION] cancelled in-progress hydration");
}

void UserContext::CancelAllHydrating(const std::string& base) {
  HydrateOutOfBandJobs->RemoveUnder(base);
  auto log = LogEntry.WithField("base_path", base);
  // The entries go at once, so that a new hydration of such a file can start while the
  // cancelled one is still stopping.
  for (const auto& [path, unused] : OnGoingDownloading->Snapshot()) {
    auto l = log.WithField("item_path", path);
    if (!osutil::IsSubPathOrEqual(base, path, l)) {
      l.Trace("[CANCEL_HYDRATION] item path is not under base path, skipping");
      continue;
    }
    auto removed = OnGoingDownloading->LoadAndDelete(path);
    if (!removed || !*removed) continue;
    (*removed)->CancelFunc(zx::Error("hydration cancelled due to base path removal"));
    l.Info("[CANCEL_HYDRATION] cancelled in-progress hydration under base path");
  }
}

}  // namespace zx::skyfold::usercontext
