#pragma once

// The export's fixed tables, filled once and only read afterwards.

#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zx::ediscovery {

// A node type ("DIR", "LINK", "FILE", or empty) as the readable log messages word it.
const std::unordered_map<std::string_view, std::string_view>& driveType();

// A CSV file kind ("organization", "user", "log", "errlog") to its file name in the drop folder.
const std::unordered_map<std::string_view, std::string_view>& logFileName();

// A CSV file kind to the header row written when the file is made.
const std::unordered_map<std::string_view, std::vector<std::string>>& header();

// The activity-log actions whose entries name drive entries.
const std::unordered_set<std::string_view>& DriveActions();

}  // namespace zx::ediscovery
