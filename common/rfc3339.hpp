#pragma once

// RFC 3339 date-time text: "2024-03-05T14:07:09Z", "2024-03-05T15:07:09.25+01:00".
//
// format_*() write the date, "T", the time, optionally a fraction of a second, then "Z" when the
// offset is zero or the offset as a sign with hours:minutes. Fraction::trimmed writes up to nine
// digits without trailing zeros and no point at all for whole seconds; Fraction::none truncates
// to whole seconds.
//
// The local zone is the one named by the TZ environment variable when set, else the machine's;
// UTC when neither can be read.
//
// parse() is strict: four-digit year, two-digit fields, "T" (or "t"), seconds 00-59, an optional
// fraction of any length (digits past nanoseconds are dropped), then "Z" (or "z") or an offset
// +hh:mm / -hh:mm. With ZoneOptional::utc a text without zone is read as UTC. Failures have the
// kind kErrInvalid and quote the text.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::rfc3339 {

inline constexpr ErrorKind kErrInvalid{"invalid RFC 3339 time"};

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

enum class Fraction { none, trimmed };
enum class Zone { required, optional_utc };
// How a zero offset is written: "Z", or "+00:00" where a format wants a fixed length.
enum class ZeroOffset { z, numeric };

std::string format_utc(TimePoint t, Fraction fraction = Fraction::none);
std::string format_local(TimePoint t, Fraction fraction = Fraction::none);
// In a named zone of the time-zone database ("Europe/Berlin"); fails for an unknown name.
Result<std::string> format_in(TimePoint t, std::string_view zone_name, Fraction fraction = Fraction::none);
// With the offset given, whatever zone it belongs to.
std::string format_with_offset(TimePoint t, std::chrono::seconds offset, Fraction fraction = Fraction::none,
                               ZeroOffset zero = ZeroOffset::z);

// The local zone at the time: its offset from UTC and its abbreviation ("CET"; "UTC" when the
// zone cannot be read).
struct LocalZone {
  std::chrono::seconds offset{0};
  std::string abbrev = "UTC";
};
LocalZone local_zone_at(TimePoint t);

Result<TimePoint> parse(std::string_view text, Zone zone = Zone::required);
// The instant and the offset the text gave it (zero for "Z" and for a text read as UTC).
struct Zoned {
  TimePoint at;
  std::chrono::seconds offset{0};
};
Result<Zoned> parse_zoned(std::string_view text, Zone zone = Zone::required);

}  // namespace zx::rfc3339
