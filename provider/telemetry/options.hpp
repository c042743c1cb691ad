#pragma once

// Options that fill an event's optional fields, applied in the order given.

#include <functional>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "provider/telemetry/events.hpp"

namespace zx::skyfold::telemetry {

using EventOptionFunc = std::function<void(EventOptions&)>;

// Sets ErrorMsg only when there is an error.
EventOptionFunc WithError(const std::optional<zx::Error>& err);
EventOptionFunc WithError(const zx::Status& status);
EventOptionFunc WithProcessInfo(std::string imagePath, std::string commandLine);
EventOptionFunc WithImagePath(std::string imagePath);
EventOptionFunc WithCommandLine(std::string commandLine);
// The UUID is read at once; when that fails the UUID stays empty and the rest is still copied.
EventOptionFunc WithLocalSide(const EventSide& side);
EventOptionFunc WithServerSide(const EventSide& side);
template <EventInfo T>
EventOptionFunc WithLocalEventInfo(const T& info) {
  return WithLocalSide(SideOf(info));
}
template <EventInfo T>
EventOptionFunc WithServerEventInfo(const T& info) {
  return WithServerSide(SideOf(info));
}

}  // namespace zx::skyfold::telemetry
