#include "drive/cli/daemon/user_store.hpp"

#include <fmt/format.h>

#include "drive/filesync_daemon/cached/errors.hpp"

namespace zx::daemon {
namespace {

class UserStoreWithoutUsers final : public UserStoreI {
 public:
  Result<std::shared_ptr<FilesyncUserI>> GetUser(std::string_view userID) override {
    return fail(Error(cached::ErrUserNotInitialized).wrap(fmt::format("'{}'", userID)));
  }
  void Stop() override {}
};

}  // namespace

std::shared_ptr<UserStoreI> NewUserStore(const util::ConfigI&, std::shared_ptr<userkeys::UserKeySource>,
                                         ShouldLoadUserFunc, std::shared_ptr<asyncjob::NotificationPipe>, int) {
  return std::make_shared<UserStoreWithoutUsers>();
}

}  // namespace zx::daemon
