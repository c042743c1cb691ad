#pragma once

// The named errors of the operations behind the loopback interface.

#include "common/error.hpp"

namespace zx::webfetch {

inline constexpr ErrorKind ErrDirNotFullySynced{"Directory is not synced completely"};
inline constexpr ErrorKind ErrHasActiveEditJobs{"Directory has active edit jobs"};
inline constexpr ErrorKind ErrPathNotFoundInTracker{"Path not found in entry state tracker"};
inline constexpr ErrorKind ErrSyncerNotReady{"Syncer is not ready"};
inline constexpr ErrorKind ErrRetriveSyncer{"Failed to retrieve syncer"};

}  // namespace zx::webfetch
