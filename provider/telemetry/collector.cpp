#include "provider/telemetry/collector.hpp"

#include <chrono>
#include <mutex>

#include "common/rfc3339.hpp"

namespace zx::skyfold::telemetry {

std::shared_ptr<Collector> NewCollector(bool isEnabled) { return std::make_shared<Collector>(isEnabled); }

void Collector::build(EventOptions event, const std::vector<EventOptionFunc>& opts) {
  for (const auto& opt : opts) opt(event);
  if (!event.ErrorMsg.empty()) event.Success = false;
  RecordEvent(std::move(event));
}

namespace {

EventOptions templateFor(const ComponentType& component, std::string eventType, std::string userID,
                         std::string fullPath, std::string trace) {
  EventOptions e;
  e.Component = component;
  e.Timestamp = zx::rfc3339::format_local(std::chrono::system_clock::now());
  e.EventType = std::move(eventType);
  e.UserID = std::move(userID);
  e.FullPath = std::move(fullPath);
  e.Trace = std::move(trace);
  return e;
}

}  // namespace

void Collector::RecordCallbackEvent(std::string eventType, std::int64_t durationMs, std::string userID,
                                    std::string fullPath, std::string trace, const std::vector<EventOptionFunc>& opts) {
  if (!IsEnabled) return;  // no time to format for a record nobody keeps
  auto e = templateFor(CallbackComponent, std::move(eventType), std::move(userID), std::move(fullPath), std::move(trace));
  e.DurationMs = durationMs;
  build(std::move(e), opts);
}

void Collector::RecordLocalChangesEvent(std::string eventType, std::int64_t durationMs, std::string userID,
                                        std::string fullPath, std::string trace,
                                        const std::vector<EventOptionFunc>& opts) {
  if (!IsEnabled) return;  // no time to format for a record nobody keeps
  auto e = templateFor(LocalChangesComponent, std::move(eventType), std::move(userID), std::move(fullPath),
                       std::move(trace));
  e.DurationMs = durationMs;
  build(std::move(e), opts);
}

void Collector::RecordNotificationEvent(std::string eventType, std::string userID, std::string fullPath,
                                        std::string trace, const std::vector<EventOptionFunc>& opts) {
  if (!IsEnabled) return;  // no time to format for a record nobody keeps
  build(templateFor(NotificationComponent, std::move(eventType), std::move(userID), std::move(fullPath),
                    std::move(trace)),
        opts);
}

void Collector::RecordEvent(EventOptions event) {
  if (!IsEnabled) return;
  std::unique_lock lock(mu_);
  zx::RingLog<EventOptions>* list = nullptr;
  if (event.Component == CallbackComponent) {
    list = &CallbackEvents;
  } else if (event.Component == NotificationComponent) {
    list = &NotificationEvents;
  } else if (event.Component == LocalChangesComponent) {
    list = &LocalChangesEventList;
  } else {
    lock.unlock();
    zx::log::Entry().WithField("event_type", event.Component).Error("[Telemetry] RecordEvent: unknown event type");
    return;
  }
  list->push(std::move(event));
}

void Collector::RecordHTTPEvent(HTTPEvent event) {
  if (!IsEnabled) return;
  std::unique_lock lock(mu_);
  httpEvents_.push(std::move(event));
}

}  // namespace zx::skyfold::telemetry
