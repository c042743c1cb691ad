#include "drive/filesync_daemon/util/names.hpp"

#include <array>
#include <cctype>

#include <fmt/format.h>
#include <re2/re2.h>


namespace zx::util {
namespace {

bool EndsInWhiteSpace(std::string_view s) {
  if (s.empty()) return false;
  if (std::isspace(static_cast<unsigned char>(s.back()))) return true;
  // The two white-space characters of Latin-1 that UTF-8 writes in two bytes (NEL, NBSP).
  return s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
         (static_cast<unsigned char>(s.back()) == 0x85 || static_cast<unsigned char>(s.back()) == 0xA0);
}

}  // namespace

bool IsEmailAddress(std::string_view text) {
  static const RE2 pattern(
      "^[a-zA-Z0-9.!#$%&'*+/=?^_`{|}~-]+@[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?"
      "(?:\\.[a-zA-Z0-9](?:[a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), pattern);
}

std::pair<std::string, std::string> SplitEmailAddress(std::string_view address) {
  auto at = address.rfind('@');
  if (at == std::string_view::npos) return {std::string(address), ""};
  return {std::string(address.substr(0, at)), std::string(address.substr(at + 1))};
}

std::pair<bool, std::string> IsFileSystemSafe(std::string_view name) {
  if (EndsInWhiteSpace(name)) return {false, fmt::format("{} contains trailing spaces", name)};
  static constexpr std::array<char, 9> kUnsafe = {'<', '>', ':', '"', '/', '\\', '|', '?', '*'};
  for (char c : kUnsafe) {
    if (name.find(c) != std::string_view::npos) return {false, fmt::format("{} contains {}", name, c)};
  }
  return {true, ""};
}

}  // namespace zx::util
