#include "drive/filesync_daemon/util/duration.hpp"

#include <array>
#include <cctype>
#include <string>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace zx::util {

zx::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return zx::fail(fmt::format("time: invalid duration \"{}\"", original)); };
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();
  struct Unit {
    std::string_view name;
    double nanos;
  };
  static constexpr std::array<Unit, 8> kUnits = {{{"ns", 1},
                                                   {"us", 1e3},
                                                   {"\xC2\xB5s", 1e3},  // micro sign
                                                   {"\xCE\xBCs", 1e3},  // Greek mu
                                                   {"ms", 1e6},
                                                   {"s", 1e9},
                                                   {"m", 60e9},
                                                   {"h", 3600e9}}};
  long double total = 0;
  while (!text.empty()) {
    size_t i = 0;
    while (i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.')) ++i;
    std::string_view number = text.substr(0, i);
    if (number.empty() || number == "." || number.find('.') != number.rfind('.')) return invalid();
    text.remove_prefix(i);
    size_t j = 0;
    while (j < text.size() && !std::isdigit(static_cast<unsigned char>(text[j])) && text[j] != '.') ++j;
    std::string_view unit = text.substr(0, j);
    text.remove_prefix(j);
    const Unit* found = nullptr;
    for (const auto& u : kUnits) {
      if (u.name == unit) found = &u;
    }
    if (!found) {
      if (unit.empty()) return zx::fail(fmt::format("time: missing unit in duration \"{}\"", original));
      return zx::fail(fmt::format("time: unknown unit \"{}\" in duration \"{}\"", unit, original));
    }
    total += std::stold(std::string(number)) * found->nanos;
  }
  if (total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) return invalid();
  auto n = static_cast<std::int64_t>(std::llroundl(total));
  return std::chrono::nanoseconds(negative ? -n : n);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d.count() == 0) return "0s";
  if (d % hours(1) == nanoseconds(0)) return fmt::format("{}h", duration_cast<hours>(d).count());
  if (d % minutes(1) == nanoseconds(0)) return fmt::format("{}m", duration_cast<minutes>(d).count());
  if (d % seconds(1) == nanoseconds(0)) return fmt::format("{}s", duration_cast<seconds>(d).count());
  if (d % milliseconds(1) == nanoseconds(0)) return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
  return fmt::format("{}ns", d.count());
}

}  // namespace zx::util
