#pragma once

// One value of a key: its name, its type and its bytes, a text value's in UTF-16 (little-endian).

#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::registry {

struct Value {
  std::string name;
  win32::DWORD type = 0;
  std::string data;
  bool operator==(const Value&) const = default;
};

}  // namespace zx::platform::registry
