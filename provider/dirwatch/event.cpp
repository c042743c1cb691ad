#include "provider/dirwatch/event.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

namespace zx::skyfold::dirwatch {

std::string OpString(std::uint32_t op) {
  static constexpr std::array<std::pair<std::uint32_t, const char*>, 5> kOrder{{
      {Create, "CREATE"}, {Remove, "REMOVE"}, {Write, "WRITE"}, {Rename, "RENAME"}, {Chmod, "CHMOD"}}};
  std::string out;
  for (const auto& [bit, name] : kOrder) {
    if (!(op & bit)) continue;
    if (!out.empty()) out += "|";
    out += name;
  }
  return out;
}

std::string Event::String() const {
  return fmt::format("newpath={}, oldpath={}, op={}, eventID={}", Name, OldName, OpString(Op), ID);
}

}  // namespace zx::skyfold::dirwatch
