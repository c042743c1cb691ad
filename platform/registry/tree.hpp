#pragma once

// The registry's keys and values as a tree, and where it is kept.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/value.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::registry {

struct Key {
  std::string name;
  std::vector<Value> values;  // in the order first set
  std::vector<Key> subkeys;   // by name, without regard to letter case

  Key* Find(std::string_view sub);
  // The subkey, made when missing.
  Key& Make(std::string_view sub);
  Value* FindValue(std::string_view value_name);
};

// The root of everything: its subkeys are "HKEY_LOCAL_MACHINE" and "HKEY_USERS".
using Path = std::vector<std::string>;

// Runs `act` on the tree: from ZX_REGISTRY_FILE under its lock when a file keeps it (written
// back when `act` reports a change), else on this process's tree. Calls are serialised.
win32::LONG WithTree(bool changes, const std::function<win32::LONG(Key& root, bool& changed)>& act);

// The key at the path below the root; null when a key on the way is missing.
Key* Walk(Key& root, const Path& path);

bool SameName(std::string_view a, std::string_view b);

}  // namespace zx::platform::registry
