#pragma once

// Where the update service's log records go: the log set-up installs a sink; until then, and
// in tests that capture records, records go to whatever sink is set (none: dropped).

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace zx::updater::context {

// The target of every record of this package.
inline constexpr std::string_view kContextTarget = "updater::context";

enum class LogLevel { Error, Warn, Info, Debug, Trace };

struct LogRecord {
  LogLevel level;
  std::string target;  // module path of the logging code, "updater::context"
  std::string text;
  std::source_location location;  // the logging statement
};

using LogSink = std::function<void(const LogRecord&)>;

// Replaces the sink; gives back the one it replaced.
LogSink set_log_sink(LogSink sink);
// True while records go somewhere: only then do debug records reach anyone.
bool log_sink_installed();
void log(LogLevel level, std::string_view target, std::string text,
         std::source_location location = std::source_location::current());

}  // namespace zx::updater::context
