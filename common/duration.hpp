#pragma once

// Duration text as the system writes and reads it (settings, job reports, logs).
//
// format(): "0s" for zero; under a second one unit with a decimal fraction without trailing
// zeros ("150ms", "1.5µs", "2ns"); from a second on hours, minutes and seconds with leading zero
// units left out and a fraction of seconds when there is one ("2s", "1m4s", "2m0s", "1h0m0s",
// "1.5s"); a leading "-" when negative.
// parse(): an optional sign, then one or more decimal numbers (fraction allowed) each with a unit
// of ns, us, µs, ms, s, m or h ("1h15m30.5s", "-1.5h", ".5s"); "0" alone is zero. Errors are
// `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"` and
// `time: unknown unit "<unit>" in duration "<text>"` (kind kErrInvalid); values beyond the range
// of 64-bit nanoseconds are invalid.

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::duration {

inline constexpr ErrorKind kErrInvalid{"invalid duration"};

std::string format(std::chrono::nanoseconds d);
Result<std::chrono::nanoseconds> parse(std::string_view text);

}  // namespace zx::duration
