/*
 * Decides which field names count as secret and cuts user info out of URLs in free text, both by
 * plain substring searches.
 */
#include "common/log/redact.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace zx::log {
namespace {

// Field names whose values must never reach a log file, whatever the caller meant.
constexpr std::array<std::string_view, 9> kSecretNameParts = {
    "password", "passwd", "secret", "privatekey", "token", "authorization", "keybytes", "plaintext",
    "requestbody"};

}  // namespace

bool IsSecretName(std::string_view name) {
  std::string lower(name);
  // The unsigned char parameter keeps bytes above 127 from reaching tolower as negative values,
  // which is undefined. "AccessToken" becomes "accesstoken" and matches "token".
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

std::string RedactURLUserInfo(std::string_view text) {
  if (text.find("://") == std::string_view::npos || text.find('@') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t authority = scheme + 3;
    size_t end = text.find_first_of("/?# \t\n\"'", authority);
    if (end == std::string_view::npos) end = text.size();
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text.substr(pos, authority - pos));
    if (at != std::string_view::npos && at >= authority && at < end) {
      pos = at + 1;
    } else {
      pos = authority;
    }
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace zx::log
