#include <algorithm>

#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {

namespace {

bool sentAs(const drivehttp::LocalWriteRequest& job, std::span<const std::uint8_t> version) {
  return std::ranges::equal(version, job.NewVersion);
}

// Under the moves' lock.
std::optional<std::string> pathOfSave(const LocalWriteJobMap& jobs, const std::string& path,
                                      std::span<const std::uint8_t> version) {
  if (auto atPath = jobs.Load(path); atPath && sentAs(*atPath, version)) return path;
  std::optional<std::string> followed;
  jobs.Range([&](const std::string& at, const drivehttp::LocalWriteRequest& job) {
    if (!sentAs(job, version)) return true;
    followed = at;
    return false;
  });
  return followed;
}

}  // namespace

std::optional<std::pair<std::string, drivehttp::LocalWriteRequest>> UserContext::WriteInFlightSentAs(
    const std::string& path, std::span<const std::uint8_t> version) const {
  std::lock_guard lock(writeInFlightMoves_);
  auto at = pathOfSave(OnGoingLocalWriteJob, path, version);
  if (!at) return std::nullopt;
  auto job = OnGoingLocalWriteJob.Load(*at);
  if (!job) return std::nullopt;
  return std::pair(std::move(*at), std::move(*job));
}

bool UserContext::MoveWriteInFlight(const std::string& from, const std::string& to) {
  std::lock_guard lock(writeInFlightMoves_);
  auto inFlight = OnGoingLocalWriteJob.LoadAndDelete(from);
  if (!inFlight) return false;
  OnGoingLocalWriteJob.Store(to, std::move(*inFlight));
  return true;
}

std::optional<std::string> UserContext::TakeWriteInFlight(const std::string& path,
                                                          std::span<const std::uint8_t> version) {
  std::lock_guard lock(writeInFlightMoves_);
  auto at = pathOfSave(OnGoingLocalWriteJob, path, version);
  if (!at) return std::nullopt;
  bool taken = false;
  OnGoingLocalWriteJob.Update(*at, [&](std::optional<drivehttp::LocalWriteRequest>& job) {
    if (!job || !sentAs(*job, version)) return;
    job.reset();
    taken = true;
  });
  if (!taken) return std::nullopt;
  return at;
}

}  // namespace zx::skyfold::usercontext
