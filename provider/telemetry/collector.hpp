#pragma once

// The per-user record of recent work for the diagnostics pages: the last 1000 events of each of
// callbacks, notifications and local changes, and of HTTP requests, in memory only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/log/logger.hpp"
#include "common/ring_log.hpp"
#include "provider/telemetry/display.hpp"
#include "provider/telemetry/events.hpp"
#include "provider/telemetry/options.hpp"

namespace zx::skyfold::telemetry {

class Collector {
 public:
  explicit Collector(bool isEnabled) : IsEnabled(isEnabled) {}

  void RecordCallbackEvent(std::string eventType, std::int64_t durationMs, std::string userID, std::string fullPath,
                           std::string trace, const std::vector<EventOptionFunc>& opts = {});
  void RecordLocalChangesEvent(std::string eventType, std::int64_t durationMs, std::string userID,
                               std::string fullPath, std::string trace, const std::vector<EventOptionFunc>& opts = {});
  // Notifications carry no duration.
  void RecordNotificationEvent(std::string eventType, std::string userID, std::string fullPath, std::string trace,
                               const std::vector<EventOptionFunc>& opts = {});
  void RecordEvent(EventOptions event);
  void RecordHTTPEvent(HTTPEvent event);

  // Oldest first; the errors are the events with an error text.
  std::vector<CallbackEvent> GetCallbackEvent() const;
  std::vector<NotificationEvent> GetNotificationEvent() const;
  std::vector<LocalChangesEvents> GetLocalChangesEvents() const;
  std::vector<CallbackEvent> GetCallbackErrors() const;
  std::vector<NotificationEvent> GetNotificationErrors() const;
  std::vector<LocalChangesEvents> GetLocalChangesErrors() const;
  // Events whose path is the filter path, lies below it or above it, ignoring case; newest first.
  std::vector<CollectorEvent> GetFilterEventsForPath(std::string_view filterPath,
                                                     const zx::log::Entry& logEntry) const;
  std::pair<CallbackStats, HTTPStats> GetStats() const;

  const bool IsEnabled;
  static constexpr std::size_t maxEvents = 1000;

 private:
  void build(EventOptions event, const std::vector<EventOptionFunc>& opts);

  mutable std::shared_mutex mu_;
  zx::RingLog<EventOptions> CallbackEvents{maxEvents};
  zx::RingLog<EventOptions> NotificationEvents{maxEvents};
  zx::RingLog<EventOptions> LocalChangesEventList{maxEvents};
  zx::RingLog<HTTPEvent> httpEvents_{maxEvents};
};

std::shared_ptr<Collector> NewCollector(bool isEnabled);
MetricsData GetCollectorStats(const Collector& collector);

}  // namespace zx::skyfold::telemetry
