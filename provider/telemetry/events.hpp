#pragma once

// What the collector keeps: one finished piece of work of a callback, a notification or a
// local change, and the records of HTTP requests.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "common/uuid.hpp"

namespace zx::skyfold::telemetry {

using ComponentType = std::string;
inline const ComponentType CallbackComponent = "callback";
inline const ComponentType NotificationComponent = "notification";
inline const ComponentType LocalChangesComponent = "local_changes";

struct EventOptions {
  ComponentType Component;
  std::string Timestamp;  // local time, RFC 3339 without fractions
  std::string EventType;
  bool Success = true;
  std::int64_t DurationMs = 0;
  std::string UserID;
  std::string ErrorMsg;
  std::string FullPath;
  std::string Trace;
  std::string ImagePath;
  std::string CommandLine;
  std::string LocalEntryUUID;
  std::string ServerEntryUUID;
  std::string LocalVersion;  // bytes
  std::string ServerVersion;
  std::string LocalModTime;
  std::string ServerModTime;
};

struct HTTPEvent {
  std::int64_t Timestamp = 0;
  std::string Endpoint;
  std::string Method;
  int StatusCode = 0;
  std::int64_t DurationMs = 0;
  std::string UserID;
};

// The local or server side of an entry, copied into a notification event: placeholder
// identities, the drive-client requests and the daemon's notification records all are one.
template <class T>
concept EventInfo = requires(const T& info) {
  { info.GetEntryUUID() } -> std::convertible_to<zx::Result<zx::uuid::Bytes>>;
  { info.GetEventModTime() } -> std::convertible_to<std::chrono::system_clock::time_point>;
  { info.GetVersion().begin() };
};

// One side as read from its EventInfo.
struct EventSide {
  zx::Result<zx::uuid::Bytes> EntryUUID;
  std::chrono::system_clock::time_point ModTime;
  std::string Version;  // bytes
};

template <EventInfo T>
EventSide SideOf(const T& info) {
  const auto& version = info.GetVersion();
  return {info.GetEntryUUID(), info.GetEventModTime(), std::string(version.begin(), version.end())};
}

}  // namespace zx::skyfold::telemetry
