#pragma once

// One sub-command of the context-menu entry: a row of the table with its own copy of the first
// selected item's information.

#include "platform/shell/explorer_command.hpp"
#include "shell_extension/client/placeholder_info.hpp"

namespace zx::shell_extension {

// Reference count 1, or null when it cannot be allocated.
platform::shell::IExplorerCommand* NewSubCommand(int id, const PlaceholderInfo& info);

}  // namespace zx::shell_extension
