#pragma once

// The events, hydration and metrics views: what the user's collector and hydration maps hold.

#include "provider/shell_extension_interface/httpserver/telemetry_ui.hpp"

namespace zx::skyfold::httpserver {

telemetry::EventsData buildEventsData(const telemetry::Collector& collector);
telemetry::HydrationData buildHydrationViewData(const UserContext& user, const zx::log::Entry& log);

httpResult renderEventsTab(const viewRequest& v);
httpResult renderHydrationTab(const viewRequest& v);
httpResult renderMetricsTab(const viewRequest& v);

}  // namespace zx::skyfold::httpserver
