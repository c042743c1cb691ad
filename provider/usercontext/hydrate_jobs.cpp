#include "provider/usercontext/hydrate_jobs.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "provider/osutil/paths.hpp"

namespace zx::skyfold::usercontext {

zx::Result<std::string> HydrateJob::MarshalJSON() const {
  try {
    nlohmann::ordered_json j;
    j["RequestID"] = RequestID;
    j["FullPath"] = FullPath;
    j["RequiredLength"] = RequiredLength;
    j["OutOfBand"] = OutOfBand;
    j["Trace"] = Trace;
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return zx::fail(zx::Error(e.what()).wrap("Marshal failed"));
  }
}

std::shared_ptr<HydrateJob> NewHydrateJob(const zx::Context& parent) {
  auto job = std::make_shared<HydrateJob>();
  auto child = zx::with_cancel(parent);
  job->Ctx = child.ctx;
  job->CancelFunc = child.cancel;
  return job;
}

void HydrateOutOfBandTracker::Put(const std::string& path, std::shared_ptr<HydrateJob> job) {
  const HydrateJob* put = job.get();
  auto replaced = items_.Swap(path, std::move(job));
  // Nobody takes the replaced job out any more: left running, its context would end only with
  // the user's.
  if (replaced && *replaced && replaced->get() != put) {
    (*replaced)->CancelFunc(zx::Error("hydrate job replaced in queue"));
    logEntry_.WithField("path", path).Info("[HydrateQueue] replaced and cancelled hydrate job");
  }
}

std::shared_ptr<HydrateJob> HydrateOutOfBandTracker::Get(const std::string& path) const {
  return items_.Load(path).value_or(nullptr);
}

std::size_t HydrateOutOfBandTracker::Len() const { return items_.Size(); }

std::vector<HydrateQueuedSnapshotItem> HydrateOutOfBandTracker::SnapshotItems() const {
  std::vector<HydrateQueuedSnapshotItem> out;
  for (const auto& [path, job] : items_.Snapshot()) {
    if (!job) continue;
    out.push_back({job->FullPath, job->RequestID, job->RequiredLength, job->OutOfBand, job->Trace});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.FullPath < b.FullPath; });
  return out;
}

std::shared_ptr<HydrateJob> HydrateOutOfBandTracker::Remove(const std::string& path) {
  auto log = logEntry_.WithField("path", path);
  auto removed = items_.LoadAndDelete(path);
  if (!removed || !*removed) {
    log.Trace("[HydrateQueue] no hydrate out of band job found to remove");
    return nullptr;
  }
  (*removed)->CancelFunc(zx::Error("hydrate job removed from queue"));
  log.Info("[HydrateQueue] removed and cancelled hydrate job");
  return *removed;
}

std::shared_ptr<HydrateJob> HydrateOutOfBandTracker::Pop() {
  while (auto first = items_.TakeFirst()) {
    if (first->second) return std::move(first->second);
  }
  return nullptr;
}

void HydrateOutOfBandTracker::RemoveUnder(const std::string& base) {
  auto log = logEntry_.WithField("base_path", base);
  for (const auto& [path, unused] : items_.Snapshot()) {
    auto l = log.WithField("item_path", path);
    if (!osutil::IsSubPathOrEqual(base, path, l)) {
      l.Trace("[HydrateQueue] item path is not under base path, skipping");
      continue;
    }
    auto removed = items_.LoadAndDelete(path);
    if (!removed || !*removed) continue;
    (*removed)->CancelFunc(zx::Error("hydrate job removed from queue due to base path removal"));
    l.Info("[HydrateQueue] removed and cancelled hydrate job under base path");
  }
}

}  // namespace zx::skyfold::usercontext
