/*
 * Turns nanosecond counts into text with units and reads such text back. Formatting fills a buffer
 * from its end towards its start, since the smallest digits come out first. Parsing adds up
 * number-and-unit terms in an unsigned total and applies the sign last. Both work on magnitudes,
 * because the most negative value has no positive counterpart in 64 signed bits.
 */
#include "common/duration.hpp"

#include <cstdint>

#include "common/quote.hpp"

namespace zx::duration {

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;  // magnitude of the most negative value

// Writes v / 10^prec's fraction (without trailing zeros, and without the point when it is zero)
// in front of position w; returns the integer part.
std::uint64_t put_fraction(char* buf, int& w, std::uint64_t v, int prec) {
  // Stays false through the trailing zeros. With v = 1500 and prec = 3 the two zeros are skipped,
  // "5" and "." are written, and 1 is returned.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void put_int(char* buf, int& w, std::uint64_t v) {
  // The body runs at least once, so zero is written as "0".
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

Error invalid(std::string_view text) {
  return Error(kErrInvalid, "time: invalid duration " + quote(text));
}

std::uint64_t unit_size(std::string_view unit) {
  if (unit == "ns") return 1;
  // The two byte pairs are the micro sign U+00B5 and the Greek mu U+03BC, which look alike.
  if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return kSecond;
  if (unit == "m") return 60 * kSecond;
  if (unit == "h") return 3600 * kSecond;
  // Zero is no valid size and tells the caller that the unit is unknown.
  return 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string format(std::chrono::nanoseconds d) {
  // The longest text, that of the most negative value, has 25 characters.
  char buf[32];
  int w = sizeof buf;
  const bool negative = d.count() < 0;
  std::uint64_t u = static_cast<std::uint64_t>(d.count());
  // Negating as unsigned is defined for the most negative value too and gives 2^63.
  if (negative) u = 0 - u;
  if (u < kSecond) {
    // Under a second one smaller unit is used, like 1.2ms.
    if (u == 0) return "0s";
    int prec = 0;
    buf[--w] = 's';
    if (u < 1'000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';  // the micro sign, U+00B5
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = put_fraction(buf, w, u, prec);
    put_int(buf, w, u);
  } else {
    buf[--w] = 's';
    // For 3661.5 s this writes ".5" and leaves 3661; the steps below then write 1 second, 1 minute
    // and 1 hour, giving "1h1m1.5s".
    u = put_fraction(buf, w, u, 9);
    put_int(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      put_int(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        put_int(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<std::size_t>(w));
}

Result<std::chrono::nanoseconds> parse(std::string_view text) {
  // Errors quote the full input, while text shrinks as it is read.
  const std::string_view original = text;
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  // Also catches a lone sign, which was removed above.
  if (text.empty()) return fail(invalid(original));

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (!(text[0] == '.' || is_digit(text[0]))) return fail(invalid(original));

    // The whole part.
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      // Tested before the multiplication, so that whole * 10 plus a digit cannot wrap around.
      if (whole > kLimit / 10) return fail(invalid(original));
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kLimit) return fail(invalid(original));
    }
    const bool had_whole = i > 0;
    text.remove_prefix(i);

    // The fraction: digits past what 63 bits hold are read but ignored.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool had_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < text.size() && is_digit(text[i]); ++i) {
        if (overflow) continue;
        if (fraction > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        fraction = next;
        // Grows only with digits that were kept, so fraction / scale remains the value that was
        // read.
        scale *= 10;
      }
      had_fraction = i > 0;
      text.remove_prefix(i);
    }
    if (!had_whole && !had_fraction) return fail(invalid(original));

    // The unit runs up to the next number.
    for (i = 0; i < text.size() && text[i] != '.' && !is_digit(text[i]); ++i) {}
    // Nothing is found here at the end of the text or at a second point, so "3" and "1..2s" both
    // lack a unit.
    if (i == 0) {
      return fail(Error(kErrInvalid, "time: missing unit in duration " + quote(original)));
    }
    const std::string_view unit_text = text.substr(0, i);
    text.remove_prefix(i);
    const std::uint64_t unit = unit_size(unit_text);
    if (unit == 0) {
      return fail(Error(kErrInvalid, "time: unknown unit " + quote(unit_text) + " in duration " +
                                         quote(original)));
    }
    // Dividing the limit avoids an overflow in the product.
    if (whole > kLimit / unit) return fail(invalid(original));
    std::uint64_t v = whole * unit;
    if (fraction > 0) {
      // For "5.6s" this is 6 * (1,000,000,000 / 10) = 600,000,000 ns; what is below a nanosecond
      // is cut off.
      v += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                      (static_cast<double>(unit) / scale));
      if (v > kLimit) return fail(invalid(original));
    }
    total += v;
    if (total > kLimit) return fail(invalid(original));
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  // The magnitude 2^63 fits only with a minus sign, so the positive range ends one earlier.
  if (total > kLimit - 1) return fail(invalid(original));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace zx::duration
