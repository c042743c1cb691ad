#pragma once

// The navigation listener as a child of the provider: started from the provider's own folder,
// with the run mode and full fault traces asked for in its environment, and killed as the
// navigation link ends. It is never started again.

#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/task_group.hpp"
#include "provider/drive_interface/drivehttp/mode.hpp"

namespace zx::skyfold::notification {

// The variable by which the listener's run time is asked for full fault traces.
inline constexpr std::string_view kNavwatchFaultTraceVariable = "NAVWATCH_BACKTRACE";

// The entry "key=value" in place of the first entry whose name equals the key ignoring case
// (written with the key as given), or appended when there is none.
std::vector<std::string> upsertEnv(std::vector<std::string> env, std::string_view key, std::string_view value);

// The provider's environment as the listener gets it: MODE and full fault traces set, and in
// prod without NAVWATCH_PORT, as a released provider dials the fixed port of its mode.
std::vector<std::string> navwatchEnvironment(std::vector<std::string> env, const drivehttp::ZembrixMode& mode);

// "navwatch.exe" in the provider's folder, else this build's "navwatch" there, started by its
// path without a shell; `tasks` gets the task that waits for it and logs its end.
zx::Status startNavwatch(const zx::Context& ctx, const drivehttp::ZembrixMode& zxMode, zx::TaskGroup& tasks,
                         const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::notification
