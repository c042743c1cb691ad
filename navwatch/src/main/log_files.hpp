#pragma once

// The log folder that the system's programs share under the user's local application data, and
// the listener's two files in it.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs/fs.hpp"

namespace zx::navwatch::main {

inline constexpr std::string_view kLogFileName = "navwatch.log";
inline constexpr std::string_view kPanicLogFileName = "navwatch.stderr.log";

// LocalAppData joined with Zembrix, drive and logs; the folder is not created here.
Result<std::string> logs_dir();

// Creates the folder with its missing parents ("failed to create logs directory").
Status create_logs_dir(const std::string& dir);

// Opens a log file for appending, creating it when missing and never truncating it; other
// processes may read, write, rename or delete it meanwhile.
Result<platform::fs::File> open_log_file(const std::string& path);

}  // namespace zx::navwatch::main
