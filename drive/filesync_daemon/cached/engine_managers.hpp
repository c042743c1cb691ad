#pragma once

// The sync engine's managers as the user's services see them: version 1 with local sync on,
// version 2 without.

#include "drive/filesync_daemon/cached/syncer_manager.hpp"

namespace zx::cached {

SyncerManagerStarters EngineSyncerManagers();

}  // namespace zx::cached
