// Puts every item's DACL in the way of the file stand-ins' opens, creations, renames and
// removals, in each program that links this package.

#include "platform/fs/access_gate.hpp"
#include "platform/security/descriptor.hpp"

namespace zx::platform::security {
namespace {

bool CurrentUserMay(const std::string& native, int fd, std::uint32_t rights) {
  auto own = fd >= 0 ? ReadOwnDescriptorOpen(fd, native) : ReadOwnDescriptor(native);
  // An item whose descriptor cannot be read is one the user cannot reach either.
  if (!own) return false;
  return *own ? Grants(**own, rights) : DefaultGrants(rights);
}

const bool kGateSet = [] {
  fs::SetAccessGate(&CurrentUserMay);
  return true;
}();

}  // namespace

// Named by the link option that keeps this unit in every program that links the package.
extern "C" const bool zx_platform_security_access_anchor = kGateSet;

}  // namespace zx::platform::security
