#include "drive/cli/daemon/params.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/base64.hpp"
#include "common/quote.hpp"
#include "common/utf8.hpp"
#include "drive/cli/daemon/frame.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/names.hpp"

namespace zx::daemon {
namespace {

Error missing(std::string_view key) { return Error(fmt::format("missing {} argument", key)); }

Error syntaxError(std::string_view fn, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, quote(text)));
}

Error rangeError(std::string_view fn, std::string_view text) {
  return Error(fmt::format("strconv.{}: parsing {}: value out of range", fn, quote(text)));
}

Result<bool> parseBool(std::string_view text) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return fail(syntaxError("ParseBool", text));
}

// Base 10 digits only, after an optional sign where the type has one.
template <class T>
Result<T> parseInteger(std::string_view text, std::string_view fn) {
  std::string_view digits = text;
  bool negative = false;
  if constexpr (std::is_signed_v<T>) {
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(syntaxError(fn, text));
  }
  std::uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (ec != std::errc()) return fail(rangeError(fn, text));
  if constexpr (std::is_signed_v<T>) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    if (magnitude > kMax + (negative ? 1 : 0)) return fail(rangeError(fn, text));
    if (negative) return static_cast<T>(0 - magnitude);
    return static_cast<T>(magnitude);
  } else {
    return static_cast<T>(magnitude);
  }
}

// Fills a fixed-size value from the first decoded bytes; fewer leave the rest zero.
template <class T>
T fromDecoded(std::string_view bytes) {
  T out;
  std::copy_n(bytes.begin(), std::min(bytes.size(), T::kSize), out.data());
  return out;
}

Result<collection::Version> decodeVersion(std::string_view text) {
  auto decoded = base64::decode(text, base64::Variant::url);
  if (!decoded) return fail(fmt::format("error {} decoding {}", decoded.error().message(), text));
  return fromDecoded<collection::Version>(*decoded);
}

}  // namespace

Status CheckBadUserInput(std::string_view userInput) {
  if (userInput.find('\n') != std::string_view::npos) return fail("user input contains newline characters");
  if (userInput.find('\r') != std::string_view::npos) return fail("user input contains carriage return characters");
  return {};
}

Status checkMaliciousInputPath(std::string_view inputPath) {
  if (inputPath.find("..") != std::string_view::npos) return fail("cdir_name cannot contain '..'");
  return {};
}

Result<std::string> extractNonEmptyString(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return fail(missing(key));
  if (auto st = CheckBadUserInput(v); !st) return fail(st.error());
  return std::string(v);
}

Result<std::string> extractNonEmptyLowerCaseUID(Request& r) {
  auto uid = extractNonEmptyString(r, "uid");
  if (!uid) return uid;
  return utf8::ToLower(*uid);
}

Result<std::vector<std::string>> extractLowerCaseUIDList(Request& r, std::string_view key) {
  auto* values = r.Values(key);
  if (values == nullptr) return std::vector<std::string>{};
  for (auto& v : *values) {
    if (v.empty()) return fail(fmt::format("request key {} can't have empty elements", key));
    if (auto st = CheckBadUserInput(v); !st) return fail(st.error());
    v = utf8::ToLower(v);
  }
  return *values;
}

Result<std::vector<std::string>> extractNonEmptyLowerCaseUIDList(Request& r, std::string_view key) {
  auto list = extractLowerCaseUIDList(r, key);
  if (list && list->empty()) return fail(fmt::format("request key {} is an empty list", key));
  return list;
}

Result<std::string> extractFileSystemSafeString(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return fail(missing(key));
  if (auto [safe, reason] = util::IsFileSystemSafe(v); !safe) return fail(reason);
  if (auto st = CheckBadUserInput(v); !st) return fail(st.error());
  return std::string(v);
}

Result<std::string> extractCloudFileOp(Request& r) {
  auto op = extractNonEmptyString(r, "file_op");
  if (!op) return op;
  if (*op != "UPDATE" && *op != "UPLOAD") return fail(fmt::format("invalid cloud file operation: {}", *op));
  return op;
}

Result<collection::ID> extractID(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return fail(missing(key));
  return collection::Base64URLIDToID(v);
}

Result<collection::ID> extractIDFromUUID(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return fail(missing(key));
  return collection::UUIDToID(v);
}

Result<collection::ID> extractOptionalRequestID(Request& r) {
  auto v = r.Value("request_id");
  if (v.empty()) return collection::ID{};
  return collection::UUIDToID(v);
}

Result<collection::Version> extractVersion(Request& r) {
  auto v = r.Value("version");
  if (v.empty()) return fail("missing version argument");
  return decodeVersion(v);
}

Result<collection::Version> extractEmptyVersion(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return collection::Version{};
  return decodeVersion(v);
}

Result<bool> extractBool(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return fail(missing(key));
  return parseBool(v);
}

Result<bool> extractEmptyBool(Request& r, std::string_view key, bool defaultValue) {
  auto v = r.Value(key);
  if (v.empty()) return defaultValue;
  return parseBool(v);
}

Result<std::int64_t> extractInt(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return fail(missing(key));
  return parseInteger<std::int64_t>(v, "ParseInt");
}

Result<std::uint64_t> extractUint(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return fail(missing(key));
  return parseInteger<std::uint64_t>(v, "ParseUint");
}

Result<int> extractFSType(Request& r, std::string_view key) {
  auto v = r.Value(key);
  if (v.empty()) return fail(missing(key));
  if (v == "FILE") return 0;
  if (v == "DIR") return 1;
  if (v == "LINK") return 2;
  return fail(fmt::format("`type` should be \"DIR\", \"LINK\" or \"FILE\" but was {}", v));
}

Result<std::chrono::nanoseconds> extractEmptyTimeDuration(Request& r, std::string_view key,
                                                          std::chrono::nanoseconds defaultValue) {
  auto v = r.Value(key);
  if (v.empty()) return defaultValue;
  auto seconds = parseInteger<std::int64_t>(v, "Atoi");
  // Seconds beyond what a count of nanoseconds holds are as unreadable as bad digits.
  constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds && *seconds > kMaxSeconds) seconds = fail(rangeError("Atoi", v));
  if (!seconds) return fail(fmt::format("invalid duration for {}: {}", key, seconds.error().message()));
  if (*seconds <= 0) return fail(fmt::format("{} must be a positive number", key));
  return std::chrono::seconds(*seconds);
}

std::pair<std::optional<rfc3339::TimePoint>, std::optional<rfc3339::TimePoint>> requestedTime(
    std::string_view start, std::string_view end) {
  std::optional<rfc3339::TimePoint> from, to;
  if (!start.empty()) {
    auto t = rfc3339::parse(start);
    if (!t) return {};
    from = *t;
  }
  if (!end.empty()) {
    if (auto t = rfc3339::parse(end)) to = *t;
  }
  return {from, to};
}

Result<std::string> toRFC3339UTCTime(std::string_view t, std::string_view userID) {
  auto parsed = rfc3339::parse(t);
  if (parsed) return rfc3339::format_utc(*parsed, rfc3339::Fraction::none);
  if (auto st = CheckBadUserInput(t); !st) return fail(st.error());
  logging::UserField(userID).WithError(parsed.error()).Warnf("failed to parse input time: {}", t);
  return fail(parsed.error());
}

}  // namespace zx::daemon
