#pragma once

// UPDATE_FILE: a file changed elsewhere. Its local contents are dropped when out of date and
// its identity takes the new size, time and version, so that the next open fetches the new
// contents; a pinned file is pinned again to fetch them at once. The echo of the provider's own
// upload only confirms it, and a file held open by another program is parked until its close.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/drive_interface/drivehttp/requests.hpp"
#include "provider/drive_interface/notification/event.hpp"
#include "provider/usercontext/file_editing.hpp"

namespace zx::skyfold::usercontext {
struct UserContext;
struct UserTrackers;
}

namespace zx::skyfold::notification {

using usercontext::FileUpdateTracker;
using usercontext::UserContext;

// How long an update waits for the close handling that is applying a parked update of the path.
inline constexpr auto kCloseCompletionWait = std::chrono::seconds(60);

// The save in flight that the drive client reports under `path`: the path's own when its
// version matches; else one whose file the server renamed or moved meanwhile, which followed the
// file and is known by the version it was sent with (a save of a new file at the old name is
// another version); else the path's own. Its path now and its record.
std::optional<std::pair<std::string, drivehttp::LocalWriteRequest>> writeInFlightReportedAt(
    const UserContext& user, const std::string& path, const std::vector<std::uint8_t>& version);

zx::Status handleUpdateEvent(const ProcessedEvent& processedEvent, UserContext& userContext, const std::string& trace,
                             const zx::log::Entry& logEntry, FileUpdateTracker& fileUpdateTracker,
                             zx::Clock& clock = zx::Clock::system());

struct DehydrateOutcome {
  bool dehydrated = false;
  bool wasPinned = false;
  // The pin was taken off for the dehydration: whatever follows, it goes back on.
  bool pinCleared = false;
  zx::Status status;
};
DehydrateOutcome dehydrateAndUpdateMetaData(const std::string& fullPath, const ProcessedEvent& processedEvent,
                                            const zx::log::Entry& logEntry, FileUpdateTracker& fileUpdateTracker,
                                            usercontext::UserTrackers& trackers, const std::string& trace);

bool shouldDehydrate(const ProcessedEvent& processedEvent, const cldapi::EntryInfoRequest& currentEntryInfo);

// A refusal because another program holds the file parks the update, records the file so that
// its close is watched, and counts as done; any other error comes back wrapped with the step's name.
zx::Status checkAccessDeniedError(const std::string& fullPath, const zx::Error& err, const std::string& step,
                                  const ProcessedEvent& processedEvent, const zx::log::Entry& logEntry,
                                  FileUpdateTracker& fileUpdateTracker, usercontext::UserTrackers& trackers,
                                  const std::string& trace);

zx::Status handleUpdateWithHasLocalChange(const std::string& fullPath, const ProcessedEvent& processedEvent,
                                          UserContext& userContext, const std::string& trace,
                                          const zx::log::Entry& logEntry,
                                          const drivehttp::LocalWriteRequest& localWriteRequest);

// True once the close handling released the lock; false when the wait timed out or the user's
// context ended.
zx::Result<bool> waitForCloseCompletionHandler(const std::string& fullPath, const zx::log::Entry& logEntry,
                                               FileUpdateTracker& fileUpdateTracker, const zx::Context& userCtx,
                                               zx::Clock& clock);

inline constexpr zx::ErrorKind kErrUpdateLocked{"update is locked"};
// Fails with kErrUpdateLocked when the close handling holds the lock, unless `evenIfLocked`.
zx::Status deletePreviousFileUpdateJobIfExist(const std::string& fullPath, const zx::log::Entry& logEntry,
                                              FileUpdateTracker& fileUpdateTracker, bool evenIfLocked);

}  // namespace zx::skyfold::notification
