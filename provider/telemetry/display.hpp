#pragma once

// What readers of the collector get: copies shaped for the diagnostics pages. None carries the
// success flag; an event with an error text is an error.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace zx::skyfold::telemetry {

struct CallbackEvent {
  std::string Timestamp, Type;
  std::int64_t DurationMs = 0;
  std::string UserID, ErrorMsg, FullPath, Trace, ImagePath, CommandLine;
};

struct NotificationEvent {
  std::string Timestamp, Type;
  std::int64_t DurationMs = 0;
  std::string UserID, ErrorMsg, FullPath, Trace;
  std::string LocalEntryUUID, LocalVersion, LocalModTime;  // versions in padded standard base64
  std::string ServerEntryUUID, ServerVersion, ServerModTime;
};

struct LocalChangesEvents {
  std::string Timestamp, Type;
  std::int64_t DurationMs = 0;
  std::string UserID, ErrorMsg, FullPath, Trace;
};

using CollectorEvent = std::variant<CallbackEvent, NotificationEvent, LocalChangesEvents>;
const std::string& getTimestamp(const CollectorEvent& event);

struct StatBreakdown {
  int Count = 0, SuccessCount = 0, ErrorCount = 0;
  std::int64_t P99DurationMs = 0;
  bool operator==(const StatBreakdown&) const = default;
};

struct CallbackStats {
  int TotalCalls = 0, SuccessCalls = 0, ErrorCalls = 0;
  std::int64_t P99DurationMs = 0;
  std::map<std::string, StatBreakdown> ByType;
};

struct HTTPStats {
  int TotalRequests = 0;
  std::int64_t P99DurationMs = 0;
  std::map<int, int> ByStatus;
  std::map<std::string, StatBreakdown> ByEndpoint;  // "<method> <endpoint>"
};

struct MetricsData {
  telemetry::CallbackStats CallbackStats;
  telemetry::HTTPStats HTTPStats;
};

// 0 for none; else the sorted value at index n × 0.99 truncated, clamped to n − 1.
std::int64_t P99(std::vector<std::int64_t> durations);

}  // namespace zx::skyfold::telemetry
