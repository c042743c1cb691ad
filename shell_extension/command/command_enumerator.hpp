#pragma once

// The list of sub-commands handed to Explorer, built from the selection as the command last
// saw it.

#include <cstddef>

#include "platform/shell/explorer_command.hpp"
#include "shell_extension/client/placeholder_info.hpp"

namespace zx::shell_extension {

struct EnumeratorInputs {
  bool hasFolder = false;
  bool shareBlocked = false;
  std::size_t pathCount = 0;
  PlaceholderInfo info;
};

// Reference count 1, at the given position; null when it or one of its sub-commands cannot be
// allocated.
platform::shell::IEnumExplorerCommand* NewCommandEnumerator(const EnumeratorInputs& inputs, unsigned position = 0);

}  // namespace zx::shell_extension
