#pragma once

// One value of a key: its name, its type and its bytes as they were set.

#include <string>

#include "platform/win32/types.hpp"

namespace zx::platform::registry {

struct Value {
  std::string name;
  win32::DWORD type = 0;
  std::string data;  // the bytes as set
  bool operator==(const Value&) const = default;
};

}  // namespace zx::platform::registry
