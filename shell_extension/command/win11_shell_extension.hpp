#pragma once

// The product's entry in Explorer's context menu: shown for items the provider knows, with the
// sub-commands their information allows.

#include "platform/com/com.hpp"
#include "platform/shell/explorer_command.hpp"

namespace zx::shell_extension {

// The command's class id, also its canonical name.
inline constexpr platform::com::CLSID CLSID_Win11ShellExtension{
    0xB2EFF5BF, 0x02EE, 0x44E8, {0xA7, 0xB3, 0xD8, 0x46, 0x86, 0x34, 0x3F, 0xED}};

// Reference count 1, or null when it cannot be allocated.
platform::shell::IExplorerCommand* NewWin11ShellExtension();

}  // namespace zx::shell_extension
