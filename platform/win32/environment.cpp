/*
 * Expands %NAME% references from the live process environment. The whole text is built in a string
 * first and copied out only if it fits, so a caller's buffer is never left half written.
 */
#include "platform/win32/environment.hpp"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/paths.hpp"
#include "platform/win32/error.hpp"

namespace zx::platform::win32 {
namespace {

// Scans environ on every call, so a change shows at once; where names differ only in letter case,
// the first entry wins. An empty name finds nothing, which keeps %% as written.
std::optional<std::string> Variable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  for (char** entry = ::environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    auto equals = text.find('=');
    if (equals != std::string_view::npos && fs::EqualFold(text.substr(0, equals), name)) {
      return std::string(text.substr(equals + 1));
    }
  }
  return std::nullopt;
}

std::string Expanded(std::string_view source) {
  std::string out;
  std::size_t at = 0;
  while (at < source.size()) {
    auto open = source.find('%', at);
    auto close = open == std::string_view::npos ? open : source.find('%', open + 1);
    // With no % at all, close takes the npos of open, so this one test covers both plain text and
    // a lone %.
    if (close == std::string_view::npos) {
      out.append(source.substr(at));
      break;
    }
    out.append(source.substr(at, open - at));
    if (auto value = Variable(source.substr(open + 1, close - open - 1))) {
      // The value goes straight to the output and is not scanned again, so a % inside it stays
      // literal.
      out += *value;
      at = close + 1;
    } else {
      // The closing % may open the next reference.
      out += '%';
      at = open + 1;
      out.append(source.substr(at, close - at));
      at = close;
    }
  }
  return out;
}

}  // namespace

DWORD ExpandEnvironmentStringsA(LPCSTR lpSrc, LPSTR lpDst, DWORD nSize) {
  if (lpSrc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string text = Expanded(lpSrc);
  auto needed = static_cast<DWORD>(text.size() + 1);
  if (lpDst != nullptr && needed <= nSize) std::memcpy(lpDst, text.c_str(), needed);
  return needed;
}

}  // namespace zx::platform::win32
