/*
 * Completes background jobs exactly once and lets callers wait until no foreground population is
 * counted.
 */
#include "provider/usercontext/fetch_jobs.hpp"

#include <nlohmann/json.hpp>

namespace zx::skyfold::usercontext {

void FetchOutOfBandJob::Complete(std::optional<zx::Error> err) {
  std::call_once(completeOnce_, [&] {
    {
      std::unique_lock lock(resultMu_);
      resultErr_ = std::move(err);
    }
    // The outcome is stored before done_ ends, so a task woken by Done finds it in Result.
    done_.cancel();
  });
}

std::optional<zx::Error> FetchOutOfBandJob::Result() const {
  std::shared_lock lock(resultMu_);
  return resultErr_;
}

zx::Result<std::string> FetchOutOfBandJob::MarshalJSON() const {
  try {
    nlohmann::ordered_json j;
    j["FullPath"] = FullPath;
    j["RequestID"] = RequestID;
    j["Trace"] = Trace;
    j["Started"] = Started.load();
    return j.dump();
  } catch (const nlohmann::json::exception& e) {
    return zx::fail(zx::Error(e.what()).wrap("Marshal failed"));
  }
}

void FetchPlaceholderCond::Add() {
  std::lock_guard lock(mu_);
  ++counter_;
}

void FetchPlaceholderCond::Pop() {
  std::lock_guard lock(mu_);
  // Tests the old value: going from 1 to 0 wakes the waiters, from 2 to 1 nobody.
  if (counter_-- == 1) cond_.notify_all();
}

void FetchPlaceholderCond::Wait() {
  std::unique_lock lock(mu_);
  cond_.wait(lock, [&] { return counter_ <= 0; });
}

}  // namespace zx::skyfold::usercontext
