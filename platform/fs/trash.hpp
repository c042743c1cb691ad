#pragma once

// The recycle bin: the freedesktop trash under the user's data folder ("Trash/files" holds the
// items, "Trash/info" one ".trashinfo" record per item with its original path and the time).

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::fs {

// The trash folder: $XDG_DATA_HOME/Trash, else $HOME/.local/share/Trash.
std::string DefaultTrashDir();

// Moves a path (file or folder) into the trash kept in `trash_dir` (DefaultTrashDir() when
// empty) and returns the name it got there.
Result<std::string> MoveToTrash(std::string_view path, std::string_view trash_dir = {});

}  // namespace zx::platform::fs
