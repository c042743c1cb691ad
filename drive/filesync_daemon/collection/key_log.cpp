/*
 * Joins the message, the user and the further fields into one line of name=value pairs, in the
 * order given, and hands it to spdlog at the matching level.
 */
#include "drive/filesync_daemon/collection/key_log.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace zx::collection::keylog {

void write(Level level, std::string_view userID, std::string_view message, std::vector<Field> fields) {
  std::string line = fmt::format("{} userID={}", message, userID);
  for (const auto& f : fields) line += fmt::format(" {}={}", f.name, f.value);
  switch (level) {
    case Level::debug: spdlog::debug(line); break;
    case Level::info: spdlog::info(line); break;
    case Level::warn: spdlog::warn(line); break;
    case Level::error: spdlog::error(line); break;
  }
}

}  // namespace zx::collection::keylog
