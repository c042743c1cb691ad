#pragma once

// How the diagnostics pages write numbers, sizes, durations and times. The templates insert
// values as text, so every value is formatted with these before it is rendered.

#include <cstdint>
#include <string>
#include <string_view>

namespace zx::skyfold::httpserver {

// Below 1000 "%d ms", otherwise seconds "%.2f s".
std::string fmtDuration(std::int64_t milliseconds);
// The time since a start in Unix milliseconds as "1d 2h 3m 4s", leading zero parts left out;
// "—" for no start.
std::string fmtUptime(std::int64_t startedAtMillis);
std::string fmtUptimeAt(std::int64_t startedAtMillis, std::int64_t nowMillis);
// numerator / denominator as "%.1f%%"; "—" for a zero denominator.
std::string fmtPercent(std::int64_t numerator, std::int64_t denominator);
// A commit id shortened to 7 characters.
std::string shortCommit(std::string_view commit);
// One thousands separator only, as the pages have always shown: 1234567 gives "1234,567".
std::string fmtNumber(std::int64_t n);
// An RFC 3339 time as "2006-01-02 15:04:05" in its own offset; "—" when empty, other text as it is.
std::string fmtTimestamp(std::string_view rfc3339);
// Decimal units up to TB: 1536 gives "1.5 KB", 10^15 "1000.0 TB".
std::string formatBytesHumanReadable(std::int64_t bytes);
inline std::string fmtBytes(std::int64_t bytes) { return formatBytesHumanReadable(bytes); }

}  // namespace zx::skyfold::httpserver
