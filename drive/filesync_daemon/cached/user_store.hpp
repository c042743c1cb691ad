#pragma once

// The registry of the machine's users: a discovery loop asks the local crypto service every
// second which accounts exist, brings each new one up in a task of its own and keeps the
// loaded users under their lower-cased ids.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/task_group.hpp"
#include "drive/filesync_daemon/cached/engine_managers.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"
#include "drive/filesync_daemon/cached/syncer_manager.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"

namespace zx::util {
class ConfigI;
}
namespace zx::asyncjob {
class NotificationPipe;
}
namespace zx::collection {
class ProgressBar;
}

namespace zx::cached {

using ShouldLoadUserFunc = std::function<bool(std::string_view userID)>;

// The work of a pending or new share job: shares a node of a protocol-2 collection with the
// sharees in the roles, through the daemon's key source.
using ShareACLNodesWithRolesFunc = std::function<Status(
    const zx::Context& ctx, collection::ProgressBar& bar, csclient::CSClientI& ws, const ID& collID,
    const ID& nodeID, const std::string& nodeName, const std::vector<std::string>& sharees,
    const collection::FSRoles& roles, const asyncjob::ShareeRoles& rolesBySharee, userkeys::UserKeySource& uks,
    const std::string& expiration)>;

// The edit functions of a user's edit jobs, given the user's collection lookup.
using EditFuncsFactory = std::function<asyncjob::EditFuncs(collection::GetCollFunc getColl)>;

// The engine pieces the bring-up hands to each user, and the timing of the store's loops.
struct UserStoreOptions {
  SyncerManagerStarters syncerManagers = EngineSyncerManagers();
  // The share jobs' body; empty: the collection-server sharing (csclient::ShareACLNodesWithRoles).
  ShareACLNodesWithRolesFunc shareACLNodesWithRoles;
  EditFuncsFactory editFuncs;
  Clock* clock = &Clock::system();
  std::chrono::milliseconds discoveryInterval{1000};
  // A failed bring-up is tried again after this back-off (doubling from 1 s: 2, 4, … 60 s).
  std::chrono::milliseconds retryStart{1000};
  std::chrono::milliseconds retryMax{60000};
};

// The users whose bring-up was started, by lower-cased id, with the account record it started
// with.
class InittedUsers {
 public:
  void add(const cryptorequest::CryptoUser& record);
  void remove(std::string_view id);
  bool contain(std::string_view id) const;
  std::optional<cryptorequest::CryptoUser> retrieve(std::string_view id) const;
  // Replaces the stored record's device record.
  void setDevice(std::string_view id, const cryptorequest::DeviceInfo& device);

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, cryptorequest::CryptoUser> list_;
};

class UserStore {
 public:
  ~UserStore();
  UserStore(const UserStore&) = delete;
  UserStore& operator=(const UserStore&) = delete;

  Result<std::shared_ptr<FilesyncUser>> GetUser(std::string_view userID) const;
  bool IsUserStillLoading(std::string_view userID) const;
  std::unordered_map<std::string, SkyfoldUser> GetSkyfoldUsers() const;
  Status UpdateCloudLockStatus(std::string_view userID, bool locked);
  void UpdateUserDeviceID(std::string_view userID, const cryptorequest::DeviceInfo& device);
  void Remove(std::string_view userID);
  void RemoveAllUsers();
  // Ends the discovery loop and every user's loops.
  void Stop();

  // The ids of the loaded users, lower-cased.
  std::vector<std::string> LoadedUserIDs() const;

 private:
  friend Result<std::shared_ptr<UserStore>> NewUserStore(std::shared_ptr<const util::ConfigI>,
                                                         std::shared_ptr<userkeys::UserKeySource>, ShouldLoadUserFunc,
                                                         std::shared_ptr<asyncjob::NotificationPipe>, int,
                                                         UserStoreOptions);
  UserStore(std::shared_ptr<const util::ConfigI> config, std::shared_ptr<userkeys::UserKeySource> uks,
            ShouldLoadUserFunc shouldLoadUser, std::shared_ptr<asyncjob::NotificationPipe> pipe, int wsPoolSize,
            UserStoreOptions options);

  struct retryState {
    Clock::time_point notBefore;
    Clock::duration delay;
  };

  void discoveryLoop();
  void discoveryPass();
  void startUser(const cryptorequest::CryptoUser& account);
  void newUser(cryptorequest::CryptoUser account, std::shared_ptr<logging::RotatingFileSink> mainLogger,
               std::shared_ptr<logging::Hook> hook, std::string trace);
  // Takes the user out of the store; the caller stops it outside the store's lock.
  std::shared_ptr<FilesyncUser> removeLocked(const std::string& lowerID);

  mutable std::mutex mu_;  // guards users_, skyfoldUsers_ and the SkyfoldUser flags
  std::unordered_map<std::string, std::shared_ptr<FilesyncUser>> users_;
  std::unordered_map<std::string, SkyfoldUser> skyfoldUsers_;
  Cancellable ctx_;
  InittedUsers inittedUsers_;
  std::mutex handleExeMutex_;
  int wsPoolSize_;

  std::shared_ptr<const util::ConfigI> config_;
  std::shared_ptr<userkeys::UserKeySource> uks_;
  ShouldLoadUserFunc shouldLoadUser_;
  std::shared_ptr<asyncjob::NotificationPipe> pipe_;
  UserStoreOptions options_;
  mutable std::mutex retryMu_;
  std::unordered_map<std::string, retryState> retry_;  // failed bring-ups waiting for their next try
  TaskGroup tasks_;  // last: the loop and the bring-ups are joined first
};

// Starts the discovery loop. The pool size is the number of server clients per user (1 to 10).
Result<std::shared_ptr<UserStore>> NewUserStore(std::shared_ptr<const util::ConfigI> config,
                                                std::shared_ptr<userkeys::UserKeySource> uks,
                                                ShouldLoadUserFunc shouldLoadUser,
                                                std::shared_ptr<asyncjob::NotificationPipe> pipe, int wsPoolSize,
                                                UserStoreOptions options = {});

// The bring-up of one user (the store's newUser runs it).
struct BringUpArgs {
  zx::Context storeCtx;
  std::shared_ptr<const util::ConfigI> config;
  std::shared_ptr<userkeys::UserKeySource> uks;
  std::shared_ptr<asyncjob::NotificationPipe> pipe;
  std::mutex* handleExeMutex = nullptr;
  std::shared_ptr<logging::RotatingFileSink> mainLogger;
  cryptorequest::CryptoUser account;
  std::shared_ptr<logging::Hook> hook;
  filesync::CloudLockStatusUpdater updateCloudLockStatus;
  std::string trace;
  int wsPoolSize = 0;
  const UserStoreOptions* options = nullptr;
};
Result<std::shared_ptr<FilesyncUser>> newFilesyncUser(BringUpArgs args);

// The initials handed to the job manager: the first character of the first and of the last word.
Result<std::string> getInitials(std::string_view displayName);

}  // namespace zx::cached
