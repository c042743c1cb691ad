#pragma once

// The file-system paths of a selection, as the shell hands it over.

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell_items.hpp"

namespace zx::shell_extension {

struct Selection {
  std::vector<std::u16string> paths;  // in selection order; items without a path left out
  bool hasFolder = false;             // one of them is an existing directory
};

// Fails only when the array's count cannot be had.
platform::com::HRESULT ReadSelection(platform::shell::IShellItemArray* items, Selection& selection);

// The path up to its last '\'; the whole path when it has none or only a leading one.
std::u16string ParentOf(std::u16string_view path);

// A folder may be shared only inside a sync root: its parent must be a long enough path that
// names a "Zembrix-" folder (the provider is then asked about the parent).
bool ParentMayHoldShares(std::u16string_view path, std::u16string_view parent);

}  // namespace zx::shell_extension
