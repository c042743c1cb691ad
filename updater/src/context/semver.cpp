#include "updater/src/context/semver.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace zx::updater::context {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

Result<std::uint64_t> parse_number(std::string_view& rest, std::string_view part) {
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) {
    if (rest.empty()) return fail(fmt::format("unexpected end of input while parsing {} version number", part));
    return fail(fmt::format("unexpected character '{}' while parsing {} version number", rest[0], part));
  }
  if (n > 1 && rest[0] == '0') return fail(fmt::format("invalid leading zero in {} version number", part));
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + n, value);
  if (ec != std::errc()) return fail(fmt::format("value of {} version number exceeds u64::MAX", part));
  rest.remove_prefix(n);
  return value;
}

Status expect_dot(std::string_view& rest, std::string_view after) {
  if (rest.empty()) return fail(fmt::format("unexpected end of input while parsing {} version number", after));
  if (rest[0] != '.') return fail(fmt::format("unexpected character '{}' after {} version number", rest[0], after));
  rest.remove_prefix(1);
  return {};
}

// Identifiers up to `stop` (or the end); numeric ones of a pre-release may not start with 0.
Result<std::string> parse_identifiers(std::string_view& rest, char stop, bool pre) {
  std::string_view kind = pre ? "pre-release identifier" : "build metadata";
  std::size_t end = stop == '\0' ? rest.size() : std::min(rest.find(stop), rest.size());
  std::string_view all = rest.substr(0, end);
  std::size_t start = 0;
  while (true) {
    std::size_t dot = std::min(all.find('.', start), all.size());
    std::string_view id = all.substr(start, dot - start);
    if (id.empty()) return fail(fmt::format("empty identifier segment in {}", kind));
    for (char c : id)
      if (!is_ident_char(c)) return fail(fmt::format("unexpected character '{}' while parsing {}", c, kind));
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail(fmt::format("invalid leading zero in {}", kind));
    if (dot == all.size()) break;
    start = dot + 1;
  }
  rest.remove_prefix(end);
  return std::string(all);
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = std::min(s.find('.', start), s.size());
    out.push_back(s.substr(start, dot - start));
    if (dot == s.size()) return out;
    start = dot + 1;
  }
}

// Numeric identifiers compare numerically and before alphanumeric ones; a longer list of
// otherwise equal identifiers is the greater.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  auto xs = split(a), ys = split(b);
  for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
    bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
    if (xn && yn) {
      auto xt = xs[i].substr(std::min(xs[i].find_first_not_of('0'), xs[i].size() - 1));
      auto yt = ys[i].substr(std::min(ys[i].find_first_not_of('0'), ys[i].size() - 1));
      if (auto c = xt.size() <=> yt.size(); c != 0) return c;
      if (auto c = xt <=> yt; c != 0) return c;
    } else if (xn != yn) {
      return xn ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = xs[i] <=> ys[i]; c != 0) {
      return c;
    }
  }
  return xs.size() <=> ys.size();
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  std::string_view rest = text;
  Version v;
  auto major = parse_number(rest, "major");
  if (!major) return fail(major.error());
  v.major = *major;
  if (auto s = expect_dot(rest, "major"); !s) return fail(s.error());
  auto minor = parse_number(rest, "minor");
  if (!minor) return fail(minor.error());
  v.minor = *minor;
  if (auto s = expect_dot(rest, "minor"); !s) return fail(s.error());
  auto patch = parse_number(rest, "patch");
  if (!patch) return fail(patch.error());
  v.patch = *patch;
  if (!rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    auto pre = parse_identifiers(rest, '+', true);
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
  }
  if (!rest.empty() && rest[0] == '+') {
    rest.remove_prefix(1);
    auto build = parse_identifiers(rest, '\0', false);
    if (!build) return fail(build.error());
    v.build = std::move(*build);
  }
  if (!rest.empty()) return fail(fmt::format("unexpected character '{}' after patch version number", rest[0]));
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above its pre-releases; no build metadata ranks below any.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (!a.pre.empty())
    if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  if (!a.build.empty()) return compare_identifiers(a.build, b.build);
  return std::strong_ordering::equal;
}

}  // namespace zx::updater::context
