#pragma once

// What an opened key holds, and taking a key away with everything below it.

#include <string>
#include <vector>

#include "platform/registry/registry.hpp"
#include "platform/registry/value.hpp"

namespace zx::platform::registry {

// The subkeys' names in the registry's order; none when the key cannot be listed.
std::vector<std::string> Subkeys(HKEY key);
// Every value in the order in which it was first set; none when the key cannot be read.
std::vector<Value> Values(HKEY key);
// Deletes `sub` of `parent` with all its subkeys, opening each through the view (0 for the
// caller's own); ERROR_SUCCESS, or the first failure, with what was deleted before it gone.
LSTATUS DeleteTree(HKEY parent, const std::string& sub, REGSAM view = 0);

}  // namespace zx::platform::registry
