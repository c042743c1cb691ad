#pragma once

// The listener's logging pipeline on its logging front: a filter of per-target directives, each
// passing record written to "navwatch.log" as one JSON object a line and, with the
// standard-output flag, mirrored to standard output as a line for a person.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "navwatch/src/logging/log.hpp"

namespace zx::navwatch::main {

// The variable whose value, when it parses as a whole, replaces the default filter.
inline constexpr std::string_view kLogFilterVariable = "NAVWATCH_LOG";
inline constexpr std::string_view kDefaultFilter = "navwatch=info";

// Directives separated by commas: "target=level" passes records of the target and of the
// modules below it ("target::...") at that level and above; a bare level applies to every
// target; "off" passes nothing. The most specific directive that covers a target decides, and a
// record no directive covers is dropped.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view text);
  bool enabled(logging::Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;              // empty: every target
    std::optional<logging::Level> level;  // none: off
  };
  std::vector<Directive> directives_;
};

// {"timestamp":...,"level":...,"fields":{"message":...,...},"target":...} without a line feed.
std::string json_record(const logging::Record& record);
// HH:MM:SS.mmm in local time, the level in five columns, the message and name=value fields.
std::string mirror_line(const logging::Record& record, bool colour);

// Creates the log folder, opens the JSON log and makes the pipeline the process-wide one;
// answers the JSON log's path.
Result<std::string> init_logging(const std::string& logs_dir, bool to_stdout);

}  // namespace zx::navwatch::main
