#include "drive/filesync_daemon/asyncjob/initials.hpp"

#include <utf8proc.h>

#include <vector>

namespace zx::asyncjob {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isSpace(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !isSpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// The word's first code point; a byte that starts no valid sequence is taken alone.
Result<std::string> firstCharacter(std::string_view word, std::string_view refusal) {
  if (word.empty()) return fail(std::string(refusal));
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(word.data()),
                            static_cast<utf8proc_ssize_t>(word.size()), &cp);
  return std::string(word.substr(0, n > 0 ? static_cast<std::size_t>(n) : 1));
}

}  // namespace

Result<std::string> getInitials(std::string_view displayName) {
  auto names = words(displayName);
  if (names.empty()) return fail("received empty userNames");
  auto first = firstCharacter(names.front(), "received empty firstname");
  if (!first) return first;
  if (names.size() == 1) return first;
  auto last = firstCharacter(names.back(), "received empty lastname");
  if (!last) return last;
  return *first + *last;
}

}  // namespace zx::asyncjob
