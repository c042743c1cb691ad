/*
 * Reads duration text through the shared parser and writes a duration as a whole number of the
 * largest unit that divides it exactly.
 */
#include "drive/filesync_daemon/util/duration.hpp"

#include <fmt/format.h>

#include "common/duration.hpp"

namespace zx::util {

zx::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  return zx::duration::parse(text);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Zero is divisible by every unit and would otherwise print as 0h.
  if (d.count() == 0) return "0s";
  if (d % hours(1) == nanoseconds(0)) return fmt::format("{}h", duration_cast<hours>(d).count());
  // 90 minutes is not a whole number of hours, so it prints as 90m.
  if (d % minutes(1) == nanoseconds(0)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d % milliseconds(1) == nanoseconds(0)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{}ns", d.count());
}

}  // namespace zx::util
