#pragma once

// The one inbox of a manager's command and notification loop: the manager connection's connect
// signals and notifications and the command queue each post into it from a task of its own.
// The context's end ends the receive.

#include <memory>
#include <variant>

#include "common/channel.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

struct managerConnected {};
using managerInput = std::variant<managerConnected, ::collection::FSMessage_Notification, syncerManagerEvent>;

std::shared_ptr<Channel<managerInput>> startManagerInbox(SyncerManager& m);

}  // namespace zx::filesync
