#include <algorithm>
#include <mutex>

#include "provider/telemetry/collector.hpp"

namespace zx::skyfold::telemetry {

std::int64_t P99(std::vector<std::int64_t> durations) {
  if (durations.empty()) return 0;
  std::sort(durations.begin(), durations.end());
  auto index = static_cast<std::size_t>(static_cast<double>(durations.size()) * 0.99);
  return durations[std::min(index, durations.size() - 1)];
}

namespace {

// Counts and durations of one group, turned into its breakdown at the end.
struct Tally {
  StatBreakdown counts;
  std::vector<std::int64_t> durations;
  void add(bool success, std::int64_t durationMs) {
    ++counts.Count;
    ++(success ? counts.SuccessCount : counts.ErrorCount);
    durations.push_back(durationMs);
  }
  StatBreakdown done() {
    counts.P99DurationMs = P99(std::move(durations));
    return counts;
  }
};

}  // namespace

std::pair<CallbackStats, HTTPStats> Collector::GetStats() const {
  std::shared_lock lock(mu_);
  CallbackStats cb;
  Tally all;
  std::map<std::string, Tally> byType;
  for (const auto& e : CallbackEvents) {
    all.add(e.Success, e.DurationMs);
    byType[e.EventType].add(e.Success, e.DurationMs);
  }
  auto total = all.done();
  cb.TotalCalls = total.Count;
  cb.SuccessCalls = total.SuccessCount;
  cb.ErrorCalls = total.ErrorCount;
  cb.P99DurationMs = total.P99DurationMs;
  for (auto& [type, tally] : byType) cb.ByType[type] = tally.done();

  HTTPStats http;
  std::vector<std::int64_t> durations;
  std::map<std::string, Tally> byEndpoint;
  for (const auto& e : httpEvents_) {
    ++http.ByStatus[e.StatusCode];
    byEndpoint[e.Method + " " + e.Endpoint].add(e.StatusCode >= 200 && e.StatusCode <= 399, e.DurationMs);
    durations.push_back(e.DurationMs);
  }
  http.TotalRequests = static_cast<int>(httpEvents_.size());
  http.P99DurationMs = P99(std::move(durations));
  for (auto& [key, tally] : byEndpoint) http.ByEndpoint[key] = tally.done();
  return {std::move(cb), std::move(http)};
}

MetricsData GetCollectorStats(const Collector& collector) {
  auto [cb, http] = collector.GetStats();
  return {std::move(cb), std::move(http)};
}

}  // namespace zx::skyfold::telemetry
