#include "platform/cfapi/state_names.hpp"

#include <array>
#include <utility>

namespace zx::platform::cfapi {

std::string PlaceholderStateNames(CF_PLACEHOLDER_STATE state) {
  if (state == CF_PLACEHOLDER_STATE_NO_STATES) return "CF_PLACEHOLDER_STATE_NO_STATES";
  constexpr std::array<std::pair<CF_PLACEHOLDER_STATE, const char*>, 6> kNames{{
      {CF_PLACEHOLDER_STATE_PLACEHOLDER, "CF_PLACEHOLDER_STATE_PLACEHOLDER"},
      {CF_PLACEHOLDER_STATE_SYNC_ROOT, "CF_PLACEHOLDER_STATE_SYNC_ROOT"},
      {CF_PLACEHOLDER_STATE_ESSENTIAL_PROP_PRESENT, "CF_PLACEHOLDER_STATE_ESSENTIAL_PROP_PRESENT"},
      {CF_PLACEHOLDER_STATE_IN_SYNC, "CF_PLACEHOLDER_STATE_IN_SYNC"},
      {CF_PLACEHOLDER_STATE_PARTIAL, "CF_PLACEHOLDER_STATE_PARTIAL"},
      {CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK, "CF_PLACEHOLDER_STATE_PARTIALLY_ON_DISK"},
  }};
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((state & bit) == 0) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out;
}

}  // namespace zx::platform::cfapi
