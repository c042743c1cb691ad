#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/quote.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httptype {
namespace {

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

std::string FormatCorruptPlaceholderModes(const std::vector<CorruptMode>& modes) {
  return fmt::format("{}", fmt::join(modes, ","));
}

zx::Result<std::set<CorruptMode>> ParseCorruptPlaceholderModes(std::string_view text) {
  std::set<CorruptMode> modes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view element = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const std::string mode(trimSpace(element));
    if (mode != CorruptModeEntryUUID && mode != CorruptModeHasBeenCreatedOnServer)
      return zx::fail(fmt::format("unsupported corrupt placeholder mode {}", zx::quote(element)));
    modes.insert(mode);
    if (comma == std::string_view::npos) return modes;
    start = comma + 1;
  }
}

}  // namespace zx::skyfold::httptype
