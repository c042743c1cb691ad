#pragma once

// Removing one user's data from this device: the drive root, the user's application-data
// folder and the user's own log file, in that order, each with a few attempts.

#include <functional>
#include <string_view>

#include "common/clock.hpp"
#include "common/error.hpp"

namespace zx::filesync {

class SyncerManager;

// The messages of a failed attempt, as the log names them.
inline constexpr std::string_view ErrRemovingDriveRootDir = "failed to remove user's drive root directory";
inline constexpr std::string_view ErrRemovingAppDataDir = "failed to remove user's app data directory";
inline constexpr std::string_view ErrRemovingFileSyncLog = "failed to remove user's filesync log";

// Removes the folder or file with everything below it, up to 5 attempts with 1 s on `clock`
// after each failed one; one that does not exist counts as removed. `onAttempt` sees each
// attempt's number (0 to 4) and outcome. Gives the last attempt's outcome.
Status RemoveWithAttempts(std::string_view path, Clock& clock,
                          const std::function<void(int attempt, const Status& outcome)>& onAttempt = {});

// The first target that still fails after 5 attempts ends the wipe with its removal's error;
// a target that does not exist counts as removed. Attempts are 1 s apart on `clock`.
Status WipeDeviceData(std::string_view mode, std::string_view logDir, std::string_view userRoot,
                      std::string_view appDataDir, std::string_view trace, std::string_view userID,
                      Clock& clock = Clock::system());

// Stops every loaded syncer without looking for unsent local items (nothing of the user is
// kept), then wipes the manager's user.
Status StopSyncerAndWipeData(SyncerManager& manager, std::string_view mode, std::string_view logDir,
                             std::string_view userRoot, std::string_view appDataDir, std::string_view trace);

}  // namespace zx::filesync
