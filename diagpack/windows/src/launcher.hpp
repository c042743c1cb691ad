#pragma once

// The one program a user runs for a support archive: it writes the carried collector to a
// temporary file, runs it elevated for the account that started it, and removes it again.

#include <ostream>
#include <string>
#include <string_view>

namespace zx::diagpack::launcher {

// The process's exit status: 0, 1 when the collector can't be unpacked, 2 when the account
// can't be queried or the elevated run fails (the collector's own status included).
int run(std::ostream& err);

// The PowerShell script that starts the program elevated, waits for it and ends with its
// status. Every outside text stands in a single-quoted literal, where nothing is code.
std::string elevationScript(std::string_view program, std::string_view arguments);
// The script as -EncodedCommand takes it: base64 of its UTF-16LE form.
std::string encodeCommand(std::string_view script);

}  // namespace zx::diagpack::launcher
