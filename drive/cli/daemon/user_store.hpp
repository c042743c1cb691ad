#pragma once

// The user store that the daemon serves its users from: the machine's users, found through
// the user-key source and brought up one by one while the server already answers.

#include <memory>

#include "common/error.hpp"
#include "drive/cli/daemon/env.hpp"
#include "drive/cli/daemon/run.hpp"

namespace zx::userkeys {
class UserKeySource;
}
namespace zx::asyncjob {
class NotificationPipe;
}
namespace zx::cached {
class UserStore;
}

namespace zx::daemon {

// Starts the store's discovery; `c` outlives the store.
Result<std::shared_ptr<UserStoreI>> NewUserStore(const util::ConfigI& c, std::shared_ptr<userkeys::UserKeySource> source,
                                                 ShouldLoadUserFunc shouldLoadUserFunc,
                                                 std::shared_ptr<asyncjob::NotificationPipe> pipe, int wsPoolSize);

// The routes' view of a running store.
std::shared_ptr<UserStoreI> ServeUserStore(std::shared_ptr<cached::UserStore> store);

}  // namespace zx::daemon
