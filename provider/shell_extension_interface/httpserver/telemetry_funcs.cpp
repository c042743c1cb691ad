#include "provider/shell_extension_interface/httpserver/telemetry_funcs.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include <date/date.h>
#include <fmt/format.h>

#include "common/rfc3339.hpp"

namespace zx::skyfold::httpserver {
namespace {

constexpr std::string_view kNone = "—";
constexpr std::array<std::string_view, 5> byteSizeUnits{"B", "KB", "MB", "GB", "TB"};

}  // namespace

std::string fmtDuration(std::int64_t milliseconds) {
  if (milliseconds < 1000) return fmt::format("{} ms", milliseconds);
  return fmt::format("{:.2f} s", static_cast<double>(milliseconds) / 1000.0);
}

std::string fmtUptime(std::int64_t startedAtMillis) {
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmtUptimeAt(startedAtMillis, now.count());
}

std::string fmtUptimeAt(std::int64_t startedAtMillis, std::int64_t nowMillis) {
  if (startedAtMillis <= 0) return std::string(kNone);
  const std::int64_t seconds = std::max<std::int64_t>(0, nowMillis - startedAtMillis) / 1000;
  const std::int64_t days = seconds / 86400, hours = seconds % 86400 / 3600, minutes = seconds % 3600 / 60;
  std::string text;
  if (days > 0) text += fmt::format("{}d ", days);
  if (hours > 0 || days > 0) text += fmt::format("{}h ", hours);
  if (minutes > 0 || hours > 0 || days > 0) text += fmt::format("{}m ", minutes);
  return text + fmt::format("{}s", seconds % 60);
}

std::string fmtPercent(std::int64_t numerator, std::int64_t denominator) {
  if (denominator == 0) return std::string(kNone);
  return fmt::format("{:.1f}%", static_cast<double>(numerator) / static_cast<double>(denominator) * 100.0);
}

std::string shortCommit(std::string_view commit) { return std::string(commit.substr(0, 7)); }

std::string fmtNumber(std::int64_t n) {
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{},{:03}", n / 1000, n % 1000);
}

std::string fmtTimestamp(std::string_view rfc3339) {
  if (rfc3339.empty()) return std::string(kNone);
  auto zoned = rfc3339::parse_zoned(rfc3339);
  if (!zoned) return std::string(rfc3339);
  // The wall-clock time the text names, in its own offset.
  const auto wall = std::chrono::floor<std::chrono::seconds>(zoned->at + zoned->offset);
  return date::format("%Y-%m-%d %H:%M:%S", wall);
}

std::string formatBytesHumanReadable(std::int64_t bytes) {
  if (bytes <= 0) return "0 B";
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1000 && unit + 1 < byteSizeUnits.size()) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return fmt::format("{} B", bytes);
  double rounded = std::round(value * 10) / 10;
  if (rounded >= 1000 && unit + 1 < byteSizeUnits.size()) {
    rounded /= 1000;
    ++unit;
  }
  return fmt::format("{:.1f} {}", rounded, byteSizeUnits[unit]);
}

}  // namespace zx::skyfold::httpserver
