#pragma once

// The events, hydration, metrics and system-information views: what the user's collector and hydration maps hold.

#include "provider/shell_extension_interface/httpserver/telemetry_ui.hpp"

namespace zx::skyfold::httpserver {

telemetry::EventsData buildEventsData(const telemetry::Collector& collector);
telemetry::HydrationData buildHydrationViewData(const UserContext& user, const zx::log::Entry& log);

httpResult renderEventsTab(const viewRequest& v);
httpResult renderHydrationTab(const viewRequest& v);
httpResult renderMetricsTab(const viewRequest& v);

telemetry::SystemInfoData buildSystemInfoData(const UserContext& user);
httpResult renderSystemInfoTab(const viewRequest& v);

httpResult renderRestoreTab(const viewRequest& v);
// Resets one path of the user's sync root; every failure shows in the result box with status 200.
httpResult restorePlaceholderAction(const TemplateSet& set, net::HttpResponse& w, const Request& r,
                                    const UserContextMap& users, const zx::log::Entry& log);

// The export tab: the download link, the fixed names and the user's patterns of the running mode.
httpResult renderExportLogsTab(const viewRequest& v);

}  // namespace zx::skyfold::httpserver
