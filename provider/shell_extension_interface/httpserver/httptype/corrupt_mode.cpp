#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/quote.hpp"
#include "common/trim.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httptype {
std::string FormatCorruptPlaceholderModes(const std::vector<CorruptMode>& modes) {
  return fmt::format("{}", fmt::join(modes, ","));
}

zx::Result<std::set<CorruptMode>> ParseCorruptPlaceholderModes(std::string_view text) {
  std::set<CorruptMode> modes;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string_view element = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    const std::string mode(zx::TrimSpace(element));
    if (mode != CorruptModeEntryUUID && mode != CorruptModeHasBeenCreatedOnServer)
      return zx::fail(fmt::format("unsupported corrupt placeholder mode {}", zx::quote(element)));
    modes.insert(mode);
    if (comma == std::string_view::npos) return modes;
    start = comma + 1;
  }
}

}  // namespace zx::skyfold::httptype
