#pragma once

// The runtime strings that calls into a local server pass and return. COM itself knows none:
// the Windows Runtime installs them when a program links it.

#include <optional>
#include <string>
#include <string_view>

#include "platform/com/com.hpp"

namespace zx::platform::com {

struct RuntimeStrings {
  HRESULT (*make)(std::string_view utf8, void** string);
  // None for text that is not UTF-16 of a character string.
  std::optional<std::string> (*text)(void* string);
  HRESULT (*drop)(void* string);
};

void InstallRuntimeStrings(const RuntimeStrings& strings);
// Null until the runtime has installed them.
const RuntimeStrings* InstalledRuntimeStrings();

}  // namespace zx::platform::com
