#pragma once

// The parts of the doctor command that its tests reach.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zx::cmd {

// One entry of the daemon's sync-status reply.
struct nodeInfo {
  std::string Key;
  nlohmann::json Value;                // the ZembrixEntry
  std::size_t nodeDepth = 0;           // parts of its Pathname at each backslash
  std::vector<std::size_t> children;   // indexes, in the list, of the entries directly under it
};

// The entries by depth, shallowest first, each linked under its nearest ancestor in the map.
std::vector<nodeInfo> convertMaptoSortedSlice(const nlohmann::json& statusMap);

// "sync_status_<year>-<Month>-<day>-Time-<h>-<m>-<s>_<user>.csv" in local time, no leading zeros,
// the user id made one safe segment.
std::string createFileSystemSafeResultFileName(const std::string& userID, std::chrono::system_clock::time_point now);

}  // namespace zx::cmd
