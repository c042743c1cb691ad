// The key the stand-in registry signs its test packages with; its seed lies in the stand-in's
// test data, so tests can make packages this program accepts and the product program refuses.

#include "updater/src/context/trusted_keys.hpp"

namespace zx::updater::context {

std::span<const std::string_view> built_in_trusted_keys() {
  static constexpr std::string_view kKeys[] = {"5b30a9d0056e56cd4f4dc51ebcd1395b7a732a7228bbcc5399b74fa9f19cc3d7"};
  return kKeys;
}

bool allows_loopback_http() { return true; }

}  // namespace zx::updater::context
