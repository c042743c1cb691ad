#pragma once

// Opening things for the user: a folder in Explorer, a file in its default application, a URL
// in the default browser.

#include <string_view>

#include "common/error.hpp"

namespace zx::skyfold::osutil {

// Starts the system's explorer.exe (by its place in the Windows folder, never through the
// search path) with the path as its one argument, without waiting for it.
zx::Status StartExplorerOnPath(std::string_view path);
// The same Explorer with the folder that holds the file open and the file selected in it
// ("/select," and the path, two arguments).
zx::Status StartExplorerSelectingPath(std::string_view path);

// Whether Windows would run the file rather than open it as a document: its extension is one of
// PATHEXT (the default list and the environment's) or of the other kinds the shell executes
// (shortcuts, installers, scripts, registry files, ...). Trailing dots and blanks, which Windows
// drops from a name, do not hide the extension.
bool IsRunByWindows(std::string_view path);

// Hands the path or URL to the shell's execute call with the default verb, as one argument; no
// command interpreter is involved and nothing waits for the application.
zx::Status StartDefaultAppOnPath(std::string_view path);

}  // namespace zx::skyfold::osutil
