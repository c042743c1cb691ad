#pragma once

// The user store that the daemon serves its users from.

#include <memory>

#include "drive/cli/daemon/env.hpp"
#include "drive/cli/daemon/run.hpp"

namespace zx::userkeys {
class UserKeySource;
}
namespace zx::asyncjob {
class NotificationPipe;
}

namespace zx::daemon {

// Bringing a user up needs the sync engine, which this build does not have yet: the store
// knows no user, and every lookup answers that the user is not initialised.
std::shared_ptr<UserStoreI> NewUserStore(const util::ConfigI& c, std::shared_ptr<userkeys::UserKeySource> source,
                                         ShouldLoadUserFunc shouldLoadUserFunc,
                                         std::shared_ptr<asyncjob::NotificationPipe> pipe, int wsPoolSize);

}  // namespace zx::daemon
