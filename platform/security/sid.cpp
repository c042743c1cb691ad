/*
 * Converts SIDs between text and their packed binary form: revision, sub-authority count, six
 * authority bytes, then four bytes for each sub-authority. Parsing and SidAt check their input and
 * return nothing on failure, whereas SidText trusts the count byte, so unverified bytes should
 * pass SidAt first.
 */
#include "platform/security/sid.hpp"

#include <charconv>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace zx::platform::security {
namespace {

// Accepts only text that is a number from end to end: "12x" stops early and 4294967296 overflows a
// DWORD, so both fail.
template <typename T>
bool ParseNumber(std::string_view text, T* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<SidBytes> SidFromText(std::string_view text) {
  if (text.size() < 4 || (text.substr(0, 2) != "S-" && text.substr(0, 2) != "s-")) return std::nullopt;
  std::vector<std::string_view> parts;
  for (std::size_t start = 2;;) {
    auto dash = text.find('-', start);
    // Without a further dash the length is npos, which takes the rest.
    parts.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  unsigned revision = 0;
  std::uint64_t authority = 0;
  if (parts.size() < 2 || !ParseNumber(parts[0], &revision) || revision != SID_REVISION) return std::nullopt;
  // The authority has only 48 bits in the binary form.
  if (!ParseNumber(parts[1], &authority) || authority >= (std::uint64_t{1} << 48)) return std::nullopt;
  std::size_t count = parts.size() - 2;
  if (count > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  SidBytes out(8 + 4 * count, '\0');
  out[0] = static_cast<char>(SID_REVISION);
  out[1] = static_cast<char>(count);
  // Highest byte first, unlike the sub-authorities, which keep the machine's order.
  for (int i = 0; i < 6; ++i) out[2 + i] = static_cast<char>((authority >> (8 * (5 - i))) & 0xFF);
  for (std::size_t i = 0; i < count; ++i) {
    DWORD sub = 0;
    if (!ParseNumber(parts[2 + i], &sub)) return std::nullopt;
    std::memcpy(out.data() + 8 + 4 * i, &sub, 4);
  }
  return out;
}

std::string SidText(const void* sid) {
  const auto* b = static_cast<const BYTE*>(sid);
  std::uint64_t authority = 0;
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | b[2 + i];
  std::string out = fmt::format("S-{}-{}", b[0], authority);
  for (int i = 0; i < b[1]; ++i) {
    DWORD sub = 0;
    std::memcpy(&sub, b + 8 + 4 * i, 4);
    out += fmt::format("-{}", sub);
  }
  return out;
}

std::optional<SidBytes> SidAt(const void* sid, std::size_t limit) {
  if (sid == nullptr || limit < 8) return std::nullopt;
  const auto* b = static_cast<const BYTE*>(sid);
  if (b[0] != SID_REVISION || b[1] > SID_MAX_SUB_AUTHORITIES) return std::nullopt;
  std::size_t size = 8 + 4 * std::size_t{b[1]};
  // The count byte decides the size, so it is checked against `limit` before anything past the
  // header is copied.
  if (size > limit) return std::nullopt;
  return SidBytes(reinterpret_cast<const char*>(b), size);
}

}  // namespace zx::platform::security
