#include "provider/shell_extension_interface/httpserver/tabs.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/shell_extension_interface/httpserver/event_items.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_funcs.hpp"
#include "provider/telemetry/collector.hpp"

namespace zx::skyfold::httpserver {
namespace {

using telemetry::CollectorEvent;

std::string countText(std::size_t n) { return fmtNumber(static_cast<std::int64_t>(n)); }

struct eventList {
  const char* title;
  const char* collapseID;
  const char* none;  // the text of an empty list; empty for the error lists, which are left out
  bool open;
};

template <class Event>
void fillEventList(ctemplate::TemplateDictionary& data, const char* section, const eventList& list,
                   const std::vector<Event>& events) {
  auto* block = data.AddSectionDictionary(section);
  block->SetValue("TITLE", list.title);
  block->SetValue("COLLAPSE_ID", list.collapseID);
  block->SetValue("COUNT", countText(events.size()));
  if (list.open) block->ShowSection("OPEN");
  if (events.empty()) block->AddSectionDictionary("EMPTY")->SetValue("TEXT", list.none);
  for (const auto& event : events) fillEventItem(*block->AddSectionDictionary("EVENT"), CollectorEvent(event));
}

template <class Event>
void fillErrorList(ctemplate::TemplateDictionary& data, const eventList& list, const std::vector<Event>& events) {
  if (!events.empty()) fillEventList(data, "ERROR_LIST", list, events);
}

std::string percentText(const telemetry::StatBreakdown& s) { return fmtPercent(s.SuccessCount, s.Count); }

void addRow(ctemplate::TemplateDictionary& card, const std::string& label, const std::string& value) {
  auto* row = card.AddSectionDictionary("ROW");
  row->SetValue("LABEL", label);
  row->SetValue("VALUE", value);
}

ctemplate::TemplateDictionary& addCard(ctemplate::TemplateDictionary& data, const char* section,
                                       const std::string& title) {
  auto* card = data.AddSectionDictionary(section);
  card->SetValue("TITLE", title);
  return *card;
}

// The creates and the second kind of one source of changes, a type without figures as zeros.
void fillPairCard(ctemplate::TemplateDictionary& data, const telemetry::CallbackStats& stats, const char* title,
                  const char* createType, const char* otherLabel, const char* otherType) {
  auto& card = addCard(data, "CARD", title);
  auto figures = [&](const char* type) {
    auto found = stats.ByType.find(type);
    return found == stats.ByType.end() ? telemetry::StatBreakdown{} : found->second;
  };
  for (auto [label, type] : {std::pair{"Creates", createType}, std::pair{otherLabel, otherType}}) {
    const auto f = figures(type);
    addRow(card, fmt::format("{} Total", label), fmtNumber(f.Count));
    addRow(card, fmt::format("{} Success", label), fmtNumber(f.SuccessCount));
    addRow(card, fmt::format("{} P99", label), fmtDuration(f.P99DurationMs));
  }
}

}  // namespace

telemetry::EventsData buildEventsData(const telemetry::Collector& collector) {
  return {
      .CallbackEvents = collector.GetCallbackEvent(),
      .NotificationEvents = collector.GetNotificationEvent(),
      .LocalChangesEvents = collector.GetLocalChangesEvents(),
      .CallbackErrors = collector.GetCallbackErrors(),
      .NotificationErrors = collector.GetNotificationErrors(),
      .LocalChangesErrors = collector.GetLocalChangesErrors(),
  };
}

httpResult renderEventsTab(const viewRequest& v) {
  telemetry::EventsData events;
  if (v.user->Telemetry) events = buildEventsData(*v.user->Telemetry);
  ctemplate::TemplateDictionary data("tab_events");
  fillEventList(data, "LIST", {"Callback Events", "callback-events", "No callback events recorded", true},
                events.CallbackEvents);
  fillEventList(data, "LIST",
                {"Notification Events", "notification-events", "No notification events recorded", false},
                events.NotificationEvents);
  fillEventList(data, "LIST",
                {"Local Change Events", "local-change-events", "No local change events recorded", false},
                events.LocalChangesEvents);
  fillErrorList(data, {"Callback Errors", "callback-errors", "", true}, events.CallbackErrors);
  fillErrorList(data, {"Notification Errors", "notification-errors", "", false}, events.NotificationErrors);
  fillErrorList(data, {"Local Change Errors", "local-change-errors", "", false}, events.LocalChangesErrors);
  if (events.CallbackErrors.empty() && events.NotificationErrors.empty() && events.LocalChangesErrors.empty())
    data.ShowSection("NO_ERRORS");
  return renderView(v, "tab_events", data, "Failed to render events tab");
}

telemetry::HydrationData buildHydrationViewData(const UserContext& user, const zx::log::Entry& log) {
  auto sourceOf = [](bool outOfBand) { return outOfBand ? "Background" : "OnDemand"; };
  telemetry::HydrationData data;
  user.OnGoingDownloading->Range([&](const std::string& path, const std::shared_ptr<usercontext::HydrateJob>& job) {
    if (!job) {
      log.WithField("path", path).Error("[Telemetry][Hydration]assert OnGoingDownloading value to *HydrateJob failed");
      return true;
    }
    telemetry::HydrationActiveItem item{.FullPath = job->FullPath,
                                        .RequestID = job->RequestID,
                                        .SourceType = sourceOf(job->OutOfBand),
                                        .Trace = job->Trace,
                                        .TotalBytes = job->RequiredLength};
    if (job->RequiredLength > 0) {
      if (auto info = placeholder::StandardInfoFromPath(job->FullPath); info) {
        item.BytesHydrated = std::clamp<std::int64_t>(info->OnDiskDataSize, 0, job->RequiredLength);
        item.Percentage = static_cast<double>(item.BytesHydrated) / static_cast<double>(job->RequiredLength) * 100;
        item.ProgressKnown = true;
      } else {
        log.WithField("path", job->FullPath)
            .WithError(info.error())
            .Warn("[Telemetry][Hydration]failed to read placeholder standard info");
      }
    }
    data.HydrationActiveItems.push_back(std::move(item));
    return true;
  });
  std::sort(data.HydrationActiveItems.begin(), data.HydrationActiveItems.end(),
            [](const telemetry::HydrationActiveItem& a, const telemetry::HydrationActiveItem& b) {
              if (a.Percentage != b.Percentage) return a.Percentage > b.Percentage;
              return a.FullPath < b.FullPath;
            });
  for (const auto& queued : user.HydrateOutOfBandJobs->SnapshotItems())
    data.HydrationQueuedItems.push_back({.FullPath = queued.FullPath,
                                         .RequestID = queued.RequestID,
                                         .SourceType = sourceOf(queued.OutOfBand),
                                         .Trace = queued.Trace,
                                         .RequiredBytes = queued.RequiredLength});
  return data;
}

httpResult renderHydrationTab(const viewRequest& v) {
  const auto hydration = buildHydrationViewData(*v.user, v.log);
  ctemplate::TemplateDictionary data("tab_hydration");
  data.SetValue("ACTIVE_COUNT", countText(hydration.HydrationActiveItems.size()));
  data.SetValue("QUEUED_COUNT", countText(hydration.HydrationQueuedItems.size()));
  if (hydration.HydrationActiveItems.empty()) data.ShowSection("NO_ACTIVE");
  if (hydration.HydrationQueuedItems.empty()) data.ShowSection("NO_QUEUED");
  for (const auto& item : hydration.HydrationActiveItems) {
    auto* row = data.AddSectionDictionary("ACTIVE");
    row->SetValue("FULL_PATH", item.FullPath);
    row->SetValue("REQUEST_ID", item.RequestID);
    row->SetValue("SOURCE", item.SourceType);
    row->SetValue("WIDTH", fmt::format("{:.1f}", item.ProgressKnown ? item.Percentage : 0.0));
    if (item.ProgressKnown) {
      auto* known = row->AddSectionDictionary("KNOWN");
      known->SetValue("PERCENT", fmt::format("{:.1f}%", item.Percentage));
      known->SetValue("BYTES", fmtBytes(item.BytesHydrated) + " / " + fmtBytes(item.TotalBytes));
    } else {
      row->ShowSection("UNKNOWN");
    }
  }
  for (const auto& item : hydration.HydrationQueuedItems) {
    auto* row = data.AddSectionDictionary("QUEUED");
    row->SetValue("FULL_PATH", item.FullPath);
    row->SetValue("REQUEST_ID", item.RequestID);
    row->SetValue("SOURCE", item.SourceType);
    row->SetValue("REQUIRED", fmtBytes(item.RequiredBytes));
  }
  return renderView(v, "tab_hydration", data, "Failed to render hydration tab");
}

httpResult renderMetricsTab(const viewRequest& v) {
  telemetry::MetricsData metrics;
  if (v.user->Telemetry) metrics = telemetry::GetCollectorStats(*v.user->Telemetry);
  const auto& calls = metrics.CallbackStats;
  const auto& http = metrics.HTTPStats;
  ctemplate::TemplateDictionary data("tab_metrics");

  auto& callbacks = addCard(data, "CARD", "Callbacks");
  addRow(callbacks, "Total", fmtNumber(calls.TotalCalls));
  addRow(callbacks, "Success", fmtNumber(calls.SuccessCalls));
  addRow(callbacks, "Errors", fmtNumber(calls.ErrorCalls));
  addRow(callbacks, "Success %", fmtPercent(calls.SuccessCalls, calls.TotalCalls));
  addRow(callbacks, "P99", fmtDuration(calls.P99DurationMs));

  auto& httpCard = addCard(data, "CARD", "HTTP");
  addRow(httpCard, "Total Requests", fmtNumber(http.TotalRequests));
  addRow(httpCard, "P99", fmtDuration(http.P99DurationMs));
  if (!http.ByStatus.empty()) {
    auto* byStatus = httpCard.AddSectionDictionary("BY_STATUS");
    for (const auto& [code, count] : http.ByStatus) {
      auto* row = byStatus->AddSectionDictionary("STATUS");
      row->SetIntValue("CODE", code);
      row->SetValue("COUNT", fmtNumber(count));
    }
  }

  fillPairCard(data, calls, "Server Notifications", "NotificationCreate", "Updates", "NotificationUpdate");
  fillPairCard(data, calls, "Local Changes", "LocalCreate", "Writes", "LocalWrite");

  if (!calls.ByType.empty()) {
    auto* byType = data.AddSectionDictionary("BY_TYPE");
    for (const auto& [type, f] : calls.ByType) {
      auto& card = addCard(*byType, "TYPE_CARD", type);
      addRow(card, "Total", fmtNumber(f.Count));
      addRow(card, "Success", fmtNumber(f.SuccessCount));
      addRow(card, "Errors", fmtNumber(f.ErrorCount));
      addRow(card, "Success %", percentText(f));
      addRow(card, "P99", fmtDuration(f.P99DurationMs));
    }
  }
  return renderView(v, "tab_metrics", data, "Failed to render metrics tab");
}

}  // namespace zx::skyfold::httpserver
