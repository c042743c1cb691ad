#pragma once

// One user's whole life in the provider: the sync root registered, the user's context built and
// published, the COM class objects counted, the handlers running until the user's context ends,
// then the shutdown.

#include <string>

#include "common/context.hpp"
#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "provider/start/startup.hpp"

namespace zx::skyfold::start {

using usercontext::UserContext;

class HandlerTasks;

// Returns once the user's context has ended and the shutdown ran (its result), or the first
// failing bring-up step's error; either way no task of this bring-up is left running.
zx::Status LoadUser(const zx::Context& ctx, LoadConfig loadConfig, const UserInfo& userInfo,
                    UserContextMap& usersContext);

// The handlers of the user, each a task of `tasks`; returns without waiting for them.
void startAllHandlers(const std::shared_ptr<UserContext>& userContext, const LoadConfig& loadConfig,
                      const std::string& trace, const zx::log::Entry& logEntry, HandlerTasks& tasks);

// Watches the sync root and runs the local-change pipeline on the calling task until the user's
// context ends.
zx::Status startLocalHandler(const std::shared_ptr<UserContext>& userContext, const zx::log::Entry& logEntry);

// Disconnects the sync root and withdraws the user from the COM class objects.
zx::Status shutdownUserServices(UserContext& userContext, const std::string& trace, const zx::log::Entry& logEntry);

// The function value through which the cloud-lock handler registers the sync root again.
usercontext::RegisterSyncRootFunc newRegisterSyncRoot(const LoadConfig& loadConfig);

// The registration options of a bring-up.
RegisterOptions userRegisterOptions(const LoadConfig& loadConfig, bool isCloudLocked);

}  // namespace zx::skyfold::start
