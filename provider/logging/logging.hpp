#pragma once

// The provider's logging set-up on the process-wide logger: its level, its output (standard
// output or nothing), its record form (JSON, or prefixed text), and the log files, each a hook
// that takes its user's records.

#include <concepts>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log/rotating_file.hpp"
#include "provider/logging/options.hpp"

namespace zx::skyfold::logging {

// Levels are numbered as the logger numbers them: 0 panic ... 4 info, 5 debug, 6 trace.
void InitLogSetting(int level, const std::vector<LogOptionFunc>& options);
template <std::convertible_to<LogOptionFunc>... Options>
void InitLogSetting(int level, Options&&... options) {
  InitLogSetting(level, std::vector<LogOptionFunc>{LogOptionFunc(std::forward<Options>(options))...});
}

// Sets logging up without colours and adds the global file "Skyfold_<mode>.json" (or ".log").
zx::Status InitGlobalLogFile(int level, std::string_view mode, const std::vector<LogOptionFunc>& options);
template <std::convertible_to<LogOptionFunc>... Options>
zx::Status InitGlobalLogFile(int level, std::string_view mode, Options&&... options) {
  return InitGlobalLogFile(level, mode, std::vector<LogOptionFunc>{LogOptionFunc(std::forward<Options>(options))...});
}

// Adds a hook writing `filename` in the log folder for `userID` (empty for the global file).
// The name must be one plain file name.
zx::Status AddLogFileHook(std::string_view filename, std::string_view userID, int level,
                          zx::log::RotationOptions rotation = {});

// The caller's (function, file) texts: the function's own name, and the file's base name with
// the line.
std::pair<std::string, std::string> CallerText(const std::source_location& loc);

}  // namespace zx::skyfold::logging
