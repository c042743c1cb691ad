#include <algorithm>
#include <mutex>

#include "common/base64.hpp"
#include "provider/osutil/paths.hpp"
#include "provider/telemetry/collector.hpp"

namespace zx::skyfold::telemetry {
namespace {

CallbackEvent toCallback(const EventOptions& e) {
  return {e.Timestamp, e.EventType, e.DurationMs, e.UserID,    e.ErrorMsg,
          e.FullPath,  e.Trace,     e.ImagePath,  e.CommandLine};
}

std::string versionText(const std::string& bytes) {
  return bytes.empty() ? std::string() : zx::base64::encode(bytes);
}

NotificationEvent toNotification(const EventOptions& e) {
  return {e.Timestamp,       e.EventType,          e.DurationMs,        e.UserID,
          e.ErrorMsg,        e.FullPath,           e.Trace,             e.LocalEntryUUID,
          versionText(e.LocalVersion), e.LocalModTime, e.ServerEntryUUID, versionText(e.ServerVersion),
          e.ServerModTime};
}

LocalChangesEvents toLocalChanges(const EventOptions& e) {
  return {e.Timestamp, e.EventType, e.DurationMs, e.UserID, e.ErrorMsg, e.FullPath, e.Trace};
}

template <class Out, class Convert>
std::vector<Out> convert(const zx::RingLog<EventOptions>& list, bool errorsOnly, Convert to) {
  std::vector<Out> out;
  for (const auto& e : list) {
    if (!errorsOnly || !e.ErrorMsg.empty()) out.push_back(to(e));
  }
  return out;
}

}  // namespace

const std::string& getTimestamp(const CollectorEvent& event) {
  return std::visit([](const auto& e) -> const std::string& { return e.Timestamp; }, event);
}

std::vector<CallbackEvent> Collector::GetCallbackEvent() const {
  std::shared_lock lock(mu_);
  return convert<CallbackEvent>(CallbackEvents, false, toCallback);
}
std::vector<NotificationEvent> Collector::GetNotificationEvent() const {
  std::shared_lock lock(mu_);
  return convert<NotificationEvent>(NotificationEvents, false, toNotification);
}
std::vector<LocalChangesEvents> Collector::GetLocalChangesEvents() const {
  std::shared_lock lock(mu_);
  return convert<LocalChangesEvents>(LocalChangesEventList, false, toLocalChanges);
}
std::vector<CallbackEvent> Collector::GetCallbackErrors() const {
  std::shared_lock lock(mu_);
  return convert<CallbackEvent>(CallbackEvents, true, toCallback);
}
std::vector<NotificationEvent> Collector::GetNotificationErrors() const {
  std::shared_lock lock(mu_);
  return convert<NotificationEvent>(NotificationEvents, true, toNotification);
}
std::vector<LocalChangesEvents> Collector::GetLocalChangesErrors() const {
  std::shared_lock lock(mu_);
  return convert<LocalChangesEvents>(LocalChangesEventList, true, toLocalChanges);
}

std::vector<CollectorEvent> Collector::GetFilterEventsForPath(std::string_view filterPath,
                                                              const zx::log::Entry& logEntry) const {
  auto related = [&](const std::string& eventPath) {
    auto entry = logEntry.WithField("eventPath", eventPath).WithField("filterPath", std::string(filterPath));
    return osutil::IsSubPathOrEqual(filterPath, eventPath, entry) ||
           osutil::IsSubPathOrEqual(eventPath, filterPath, entry);
  };
  std::vector<CollectorEvent> out;
  {
    std::shared_lock lock(mu_);
    for (const auto& e : CallbackEvents) {
      if (related(e.FullPath)) out.emplace_back(toCallback(e));
    }
    for (const auto& e : NotificationEvents) {
      if (related(e.FullPath)) out.emplace_back(toNotification(e));
    }
    for (const auto& e : LocalChangesEventList) {
      if (related(e.FullPath)) out.emplace_back(toLocalChanges(e));
    }
  }
  std::sort(out.begin(), out.end(),
            [](const CollectorEvent& a, const CollectorEvent& b) { return getTimestamp(a) > getTimestamp(b); });
  return out;
}

}  // namespace zx::skyfold::telemetry
