#pragma once

// What every route handler receives: the configuration, the user-key source and the user store.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::util {
class ConfigI;
}
namespace zx::csclient {
class CSClientI;
}
namespace zx::collection {
class CollectionI;
}
namespace zx::userkeys {
class UserKeySource;
}
namespace zx::cached {
class FilesyncUser;
class SkyfoldUser;
}  // namespace zx::cached

namespace zx::daemon {

// One brought-up user, as the routes use it.
class FilesyncUserI {
 public:
  virtual ~FilesyncUserI() = default;
  virtual std::string UserID() const = 0;
  // The count of the collection's local changes that its syncer has not sent yet: the user's
  // syncer manager's GetUnsyncedLocalChanges.
  virtual Result<std::int64_t> UnsyncedLocalChangeCount(std::string_view trace, const collection::ID& collID) = 0;
  // The user's pool client of the collection server with the fewest requests waiting; none
  // when the pool is empty.
  virtual std::shared_ptr<csclient::CSClientI> WS() = 0;
  // The collection through the user's collections monitor: cached, or fetched and cached.
  virtual Result<std::shared_ptr<const collection::CollectionI>> Collection(const collection::ID& collID) = 0;
};

// The users that the daemon serves, as the routes use them.
class UserStoreI {
 public:
  virtual ~UserStoreI() = default;
  // The brought-up user of the id (any letter case); else an error that wraps
  // cached::ErrUserNotInitialized.
  virtual Result<std::shared_ptr<FilesyncUserI>> GetUser(std::string_view userID) = 0;
  // The same user with every service of its bring-up (job managers, syncer manager, keys),
  // which the file, job and device routes work with; the same errors.
  virtual Result<std::shared_ptr<cached::FilesyncUser>> GetFilesyncUser(std::string_view userID) = 0;
  virtual bool IsUserStillLoading(std::string_view userID) = 0;
  // The provider's view of every loaded user, by lower-cased id.
  virtual std::unordered_map<std::string, cached::SkyfoldUser> GetSkyfoldUsers() = 0;
  // Stops the user's services and forgets the user; nothing for a user not loaded.
  virtual void Remove(std::string_view userID) = 0;
  // Ends the store's discovery for good.
  virtual void Stop() = 0;
};

class Env {
 public:
  virtual ~Env() = default;
  virtual util::ConfigI& Config() = 0;
  virtual userkeys::UserKeySource& UKS() = 0;
  virtual UserStoreI& UserStore() = 0;
};

// The daemon's one environment, built at start and read-only afterwards.
class DaemonEnv final : public Env {
 public:
  DaemonEnv(util::ConfigI& config, std::shared_ptr<UserStoreI> userStore,
            std::shared_ptr<userkeys::UserKeySource> uks)
      : config_(config), userStore_(std::move(userStore)), uks_(std::move(uks)) {}

  util::ConfigI& Config() override { return config_; }
  userkeys::UserKeySource& UKS() override { return *uks_; }
  UserStoreI& UserStore() override { return *userStore_; }

 private:
  util::ConfigI& config_;
  std::shared_ptr<UserStoreI> userStore_;
  std::shared_ptr<userkeys::UserKeySource> uks_;
};

}  // namespace zx::daemon
