#include "shell_extension/client/debug_line.hpp"

#include <fmt/format.h>

#include "platform/shell/debug_output.hpp"
#include "platform/win32/wide.hpp"

namespace zx::shell_extension {

void DebugLine(std::u16string_view line, std::size_t limit) {
  std::u16string text(line.substr(0, limit));
  if (text.size() < line.size() && !text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) text.pop_back();
  platform::shell::OutputDebugStringW(text.c_str());
}

void DebugLineUtf8(std::string_view line, std::size_t limit) {
  DebugLine(platform::win32::ToWide(line).value_or(std::u16string()), limit);
}

void DebugFailure(std::string_view where, std::string_view what) {
  std::string text = fmt::format("Zembrix Shell Extension: {} failed with {}\n", where, what);
  if (text.size() > kLongLine) text.resize(kLongLine);
  platform::shell::OutputDebugStringA(text.c_str());
}

}  // namespace zx::shell_extension
