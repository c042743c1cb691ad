/*
 * Turns instants into RFC 3339 text and back. The UTC, local and named-zone formatters each settle
 * on an offset and leave the writing to format_with_offset. parse_zoned reads date and time at
 * fixed positions, then the optional fraction and the zone, and subtracts the offset to get the
 * instant. Zone lookups share one mutex that is not recursive, so a function finds its zone and
 * lets the lock go before it asks for the offset.
 */
#include "common/rfc3339.hpp"

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include <cstdlib>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "common/quote.hpp"

namespace zx::rfc3339 {

std::string format_with_offset(TimePoint t, std::chrono::seconds offset, Fraction fraction, ZeroOffset zero) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  const auto local = t + offset;  // the wall-clock reading, still counted from the epoch
  // Floor rounds towards the past, so the time of day is never negative: one second before the
  // epoch gives 1969-12-31 and 23:59:59.
  const auto day = date::floor<date::days>(local);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<nanoseconds> tod(local - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  if (fraction == Fraction::trimmed && tod.subseconds().count() != 0) {
    // Padded to nine digits before the zeros are cut, to keep the leading ones: 1500000 ns gives
    // 001500000, then .0015.
    std::string digits = fmt::format("{:09}", tod.subseconds().count());
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  if (offset == seconds(0) && zero == ZeroOffset::z) {
    out += 'Z';
  } else {
    // The sign is written separately, so the division works on a positive count: -19800 s is 330
    // minutes, written -05:30. A zero offset that is not to be shown as Z comes out as +00:00.
    const auto minutes = std::chrono::abs(std::chrono::duration_cast<std::chrono::minutes>(offset));
    out += fmt::format("{}{:02}:{:02}", offset < seconds(0) ? '-' : '+', minutes.count() / 60,
                       minutes.count() % 60);
  }
  return out;
}

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The time-zone database reads its zones lazily, on first use, and that is not safe for
// threads that arrive at once (a listing formats on many): every use of it holds this lock.
std::mutex& zone_mutex() {
  static std::mutex mu;
  return mu;
}

const date::time_zone* resolve_local_zone(const char* tz) {
  try {
    if (tz != nullptr && *tz != '\0') {
      std::string_view name(tz);
      // TZ may carry a leading colon, as in ":Europe/Paris", which is not part of the zone's name.
      if (name.front() == ':') name.remove_prefix(1);
      return date::locate_zone(name);
    }
    return date::current_zone();
  } catch (const std::exception&) {
    // An unknown or unreadable zone becomes null, which zone_at accepts.
    return nullptr;
  }
}

// Finding the machine's zone reads the file system, and listings format thousands of times a
// second; so the answer is kept for a second, and at once given up when TZ changes.
const date::time_zone* local_zone() {
  static std::optional<std::string> tzSeen;
  static const date::time_zone* zone = nullptr;
  static std::chrono::steady_clock::time_point until;
  const char* tz = std::getenv("TZ");
  const std::string tzNow = tz ? tz : "";
  const auto now = std::chrono::steady_clock::now();
  // The lock covers the three static values as well as the database lookup.
  std::lock_guard lock(zone_mutex());
  // On the first call tzSeen holds nothing and so differs even from an empty name. A null zone is
  // kept for the second like any other answer.
  if (tzSeen != tzNow || now >= until) {
    zone = resolve_local_zone(tz);
    tzSeen = tzNow;
    until = now + std::chrono::seconds(1);
  }
  return zone;
}

LocalZone zone_at(TimePoint t, const date::time_zone* zone) {
  if (zone == nullptr) return {};
  // Takes the lock itself, so a caller that already held it would deadlock.
  std::lock_guard lock(zone_mutex());
  // Floor keeps an instant before the epoch in its own second; truncation would move half a second
  // before the epoch forward to it.
  const auto info = zone->get_info(date::floor<seconds>(t));
  return {info.offset, info.abbrev};
}

std::string format_in_zone(TimePoint t, const date::time_zone* zone, Fraction fraction) {
  return format_with_offset(t, zone_at(t, zone).offset, fraction, ZeroOffset::z);
}

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Text that is too short fails here, so callers may ask for digits beyond the end. After a
  // failure, out may hold a partial number.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

Error invalid(std::string_view text, std::string_view why) {
  return Error(kErrInvalid, fmt::format("parsing time {}: {}", quote(text), why));
}

}  // namespace

std::string format_utc(TimePoint t, Fraction fraction) {
  return format_with_offset(t, seconds(0), fraction, ZeroOffset::z);
}

LocalZone local_zone_at(TimePoint t) { return zone_at(t, local_zone()); }

std::string format_local(TimePoint t, Fraction fraction) {
  return format_in_zone(t, local_zone(), fraction);
}

Result<std::string> format_in(TimePoint t, std::string_view zone_name, Fraction fraction) {
  const date::time_zone* zone = nullptr;
  try {
    // The lock ends with the try block, before format_in_zone takes it again through zone_at.
    std::lock_guard lock(zone_mutex());
    zone = date::locate_zone(zone_name);
  } catch (const std::exception&) {
    return fail(Error(kErrInvalid, "unknown time zone " + quote(zone_name)));
  }
  return format_in_zone(t, zone, fraction);
}

Result<Zoned> parse_zoned(std::string_view s, Zone zone) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The order matters: each size test comes before the index it protects, and the chain stops at
  // the first mismatch.
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s.size() < 8 || s[7] != '-' || !digits(s, 8, 2, day) || s.size() < 11 ||
      (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s.size() < 14 ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s.size() < 17 || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return fail(invalid(s, "not in the form YYYY-MM-DDTHH:MM:SS"));
  }
  const date::year_month_day ymd{date::year(year), date::month(static_cast<unsigned>(month)),
                                 date::day(static_cast<unsigned>(day))};
  // The month is checked alone first, so that what fails the whole-date check is the day, as in
  // 2023-02-29.
  if (!ymd.month().ok()) return fail(invalid(s, "month out of range"));
  if (!ymd.ok()) return fail(invalid(s, "day out of range"));
  if (hour > 23) return fail(invalid(s, "hour out of range"));
  if (minute > 59) return fail(invalid(s, "minute out of range"));
  // A leap second written as :60 is rejected.
  if (second > 59) return fail(invalid(s, "second out of range"));

  // 19 is the length of YYYY-MM-DDTHH:MM:SS, which has been read in full by now.
  std::size_t pos = 19;
  nanoseconds fraction(0);
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t value = 0;
    int kept = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos) {
      // Digits after the ninth are read past but dropped, so finer fractions are cut, not rounded.
      if (kept < 9) {
        value = value * 10 + (s[pos] - '0');
        ++kept;
      }
    }
    if (pos == start) return fail(invalid(s, "no digits after the decimal point"));
    // Scales to nanoseconds: .25 leaves value 25 with two digits kept, and seven more
    // multiplications give 250000000.
    for (; kept < 9; ++kept) value *= 10;
    fraction = nanoseconds(value);
  }

  seconds offset(0);
  const std::string_view rest = s.substr(pos);
  // Z, or no zone where that is allowed, leaves the offset at zero.
  if (rest == "Z" || rest == "z") {
  } else if (rest.empty() && zone == Zone::optional_utc) {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int oh = 0, om = 0;
    if (!digits(rest, 1, 2, oh) || !digits(rest, 4, 2, om)) {
      return fail(invalid(s, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return fail(invalid(s, "zone offset out of range"));
    offset = std::chrono::hours(oh) + std::chrono::minutes(om);
    if (rest[0] == '-') offset = -offset;
  } else {
    return fail(invalid(s, rest.empty() ? "missing zone" : "bad zone"));
  }

  // The fields are wall-clock time, so the offset is taken away: 03:04:05+01:30 is the instant
  // 01:34:05 UTC, and a negative offset moves it later.
  const auto local = date::sys_days(ymd) + std::chrono::hours(hour) +
                     std::chrono::minutes(minute) + seconds(second) + fraction;
  return Zoned{TimePoint(local - offset), offset};
}

Result<TimePoint> parse(std::string_view s, Zone zone) {
  auto zoned = parse_zoned(s, zone);
  if (!zoned) return fail(zoned.error());
  return zoned->at;
}

}  // namespace zx::rfc3339
