#pragma once

// The update service's log output: rotating files in the logs folder, started once, for the
// service mode only. Records pass a filter of target prefixes with levels, "updater=debug"
// unless UPDATER_LOG holds a filter that parses.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "updater/src/context/log_facade.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::daemon::misc {

inline constexpr std::string_view kDefaultLogFilter = "updater=debug";

// "prefix=level" items joined by ","; an item that is a level alone applies to every target.
class LogFilter {
 public:
  static std::optional<LogFilter> parse(std::string_view text);
  bool allows(context::LogLevel level, std::string_view target) const;

 private:
  struct Rule {
    std::string prefix;
    context::LogLevel most_detailed;
  };
  std::vector<Rule> rules_;
};

// The filter text in force: UPDATER_LOG when set and parses, the built-in one otherwise.
LogFilter log_filter_from_environment();

// Base name of the files: the stem of the program's own path as it was started.
Status init_logger(const context::UpdaterContext& ctx);
Status init_logger(const context::UpdaterContext& ctx, std::string_view base_name);

}  // namespace zx::updater::daemon::misc
