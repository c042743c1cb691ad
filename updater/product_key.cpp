// The key the maker signs its packages with: only its public half exists in this tree.

#include "updater/src/context/trusted_keys.hpp"

namespace zx::updater::context {

std::span<const std::string_view> built_in_trusted_keys() {
  static constexpr std::string_view kKeys[] = {"44f8442e9b214431adc6d998b6797c1f7443daf546bbfa08f7ab8498e1f06b54"};
  return kKeys;
}

bool allows_loopback_http() { return false; }

}  // namespace zx::updater::context
