/*
 * Turns the RFC 3339 text kept for a node into a nanosecond time point.
 */
#include "provider/drive_interface/drivetype/local_update.hpp"

#include <chrono>

#include <fmt/format.h>

namespace zx::skyfold::drivetype {

zx::Result<zx::rfc3339::TimePoint> GetLastLocalFsUpdate(std::string_view text, std::string_view entryName) {
  if (text.empty()) return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  auto t = rfc3339::parse(text);
  // The message names the node and quotes the received text, so a bad value can be traced to its
  // entry.
  if (!t) {
    return zx::fail(fmt::format(
        "failed to parse last local FS update time for path node {}, lastLocalFsUpdate received: {}", entryName, text));
  }
  return *t;
}

}  // namespace zx::skyfold::drivetype
