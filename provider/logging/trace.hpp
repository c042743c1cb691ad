#pragma once

// Trace ids that follow one activity through the logs ("callback-3f9a0c", then
// "callback-3f9a0c-UserInitiatedPin"), timing of its steps, and why a context ended.

#include <chrono>
#include <source_location>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"

namespace zx::skyfold::logging {

using TracePrefix = std::string_view;
using TraceEvent = std::string_view;

inline constexpr TracePrefix TracePrefixBoot = "boot";
inline constexpr TracePrefix TracePrefixCallback = "callback";
inline constexpr TracePrefix TracePrefixNotification = "notification";
inline constexpr TracePrefix TracePrefixHTTP = "HTTP";

inline constexpr TraceEvent TraceEventUserInitiatedPin = "UserInitiatedPin";
inline constexpr TraceEvent TraceEventRescanInitiatedPin = "RescanInitiatedPin";
inline constexpr TraceEvent TraceEventUserInitiatedUnpin = "UserInitiatedUnpin";
inline constexpr TraceEvent TraceEventStaleLockCheck = "stale_lock_check";

inline constexpr std::size_t randomTraceLength = 6;

// The prefix, "-" and 6 random lower-case hexadecimal digits.
zx::Result<std::string> RandomTrace(TracePrefix prefix);
// The trace with "-" and the event, unless the trace already holds the event.
std::string ChainTrace(std::string_view trace, TraceEvent event);
// 5 random lower-case hexadecimal digits.
zx::Result<std::string> RandomString();

// The time since `start`, rounded to the nearest millisecond (halves away from zero).
std::chrono::milliseconds SinceMs(std::chrono::steady_clock::time_point start);
std::chrono::milliseconds RoundToMillisecond(std::chrono::nanoseconds d);

// When a step started, and where the step's record is written from.
struct TraceStart {
  std::chrono::steady_clock::time_point time;
  std::source_location location;
  TraceStart(std::chrono::steady_clock::time_point t, std::source_location loc = std::source_location::current())
      : time(t), location(loc) {}
};

// The parts joined as one message, a blank between two parts only when neither is text.
template <class... Parts>
std::string JoinMessageParts(const Parts&... parts) {
  std::string out;
  bool previousText = true;
  std::size_t index = 0;
  auto add = [&](const auto& part) {
    constexpr bool isText = std::is_convertible_v<decltype(part), std::string_view>;
    if (index++ > 0 && !isText && !previousText) out.push_back(' ');
    if constexpr (isText) {
      out.append(std::string_view(part));
    } else {
      out.append(fmt::to_string(part));
    }
    previousText = isText;
  };
  (add(parts), ...);
  return out;
}

std::chrono::milliseconds TraceStepMessage(const zx::log::Entry& entry, const TraceStart& start,
                                           std::string_view message);

// Logs the parts at trace level with "elapsed" (the time since start) and returns it.
template <class... Parts>
std::chrono::milliseconds TraceStep(const zx::log::Entry& entry, TraceStart start, const Parts&... parts) {
  return TraceStepMessage(entry, start, JoinMessageParts(parts...));
}

// Logs the message at info level, with "reason" (the text of the cause) once the context has
// ended.
void LogReason(const zx::Context& ctx, const zx::log::Entry& entry, std::string_view message,
               std::source_location loc = std::source_location::current());

}  // namespace zx::skyfold::logging
