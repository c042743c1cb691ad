#pragma once

// What /proc tells about a process, as the Restart Manager stand-in needs it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace zx::platform::restartmgr {

// The ticks after boot at which the process started: with the pid, it names one process even
// once the pid is reused. nullopt for a process that is gone.
std::optional<unsigned long long> StartTicks(int pid);
// Whether the process still runs (a zombie does not).
bool Running(int pid);
// The processes with an open descriptor on the file with this device and inode, ascending.
std::vector<int> Holders(dev_t dev, ino_t ino);

// What it takes to start a process again as it was started.
struct Launch {
  std::string exe;
  std::vector<std::string> argv;
  std::string cwd;
  std::vector<std::string> env;
};
std::optional<Launch> LaunchOf(int pid);
// Starts the program detached, in a session of its own; false when it cannot be started.
bool Relaunch(const Launch& launch);

}  // namespace zx::platform::restartmgr
