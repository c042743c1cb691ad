#pragma once

// The holders of files printed grouped by process.

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "provider/rstrtmgr/process_info.hpp"

namespace zx::skyfold::cli {

struct processLocks {
  rstrtmgr::ProcessInfo process;
  std::vector<std::string> paths;
};

using LocksByPath = std::map<std::string, std::vector<rstrtmgr::ProcessInfo>>;

// One group per process id (its first record kept), paths sorted, groups by name then pid.
std::vector<processLocks> groupByProcess(const LocksByPath& locks);

// The groups, a blank line between two, in one write. With a folder the paths are shown
// relative to it (whole when they are not under it).
zx::Status printProcessGroups(std::ostream& out, const LocksByPath& locks, const std::string& folder = "");

}  // namespace zx::skyfold::cli
