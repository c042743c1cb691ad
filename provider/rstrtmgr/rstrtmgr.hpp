#pragma once

// Which running processes hold files open, and closing them, through the Restart Manager.

#include <map>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/rstrtmgr/process_info.hpp"

namespace zx::skyfold::rstrtmgr {

// The processes that hold any of the files, in the Restart Manager's order; empty when none does.
zx::Result<std::vector<ProcessInfo>> GetLockingProcesses(const std::vector<std::string>& paths,
                                                         const zx::log::Entry& logEntry);

// Shuts the holders of the files down (forced when they do not end in time) and with
// `restartAfter` starts the restartable ones again. The holders that were found come back also
// beside a shut-down or restart error.
struct ClosedProcesses {
  std::vector<ProcessInfo> processes;
  zx::Status status;
};
ClosedProcesses CloseLockingProcesses(const std::vector<std::string>& paths, bool force, bool restartAfter,
                                      const zx::log::Entry& logEntry);

struct directoryOptions {
  bool useKernel32Traversal = false;
};
using DirectoryOption = void (*)(directoryOptions&);
// Enumerate folders with the kernel32 find functions instead of the standard recursive walk.
DirectoryOption WithKernel32Traversal();

// Every file under the folder asked about one by one, by up to 16 workers; only files that some
// process holds appear. When some files cannot be queried, the others' answers come back
// beside an error that lists each failure on its own line.
struct DirectoryLocks {
  std::map<std::string, std::vector<ProcessInfo>> locks;
  zx::Status status;
};
DirectoryLocks GetLockingProcessesInDirectory(const std::string& directory, const zx::log::Entry& logEntry,
                                              std::vector<DirectoryOption> options = {});

}  // namespace zx::skyfold::rstrtmgr
