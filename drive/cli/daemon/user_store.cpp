/*
 * Adapts the cached user store to the interfaces that the daemon's routes use. NewUserStore builds
 * the underlying store and passes it to ServeUserStore, which wraps it; a store that already runs
 * can be wrapped directly. Lookups through the wrapper give either a thin view of a user or the
 * full user object, and both share ownership with the store's callers.
 */
#include "drive/cli/daemon/user_store.hpp"

#include "drive/filesync_daemon/cached/user_store.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/filesync/cloud_edit.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::daemon {
namespace {

class LoadedUser final : public FilesyncUserI {
 public:
  // Shares ownership of the user, so a route that holds this view can finish its work even if the
  // store drops the user meanwhile.
  explicit LoadedUser(std::shared_ptr<cached::FilesyncUser> user) : user_(std::move(user)) {}

  std::string UserID() const override { return user_->UID(); }
  Result<std::int64_t> UnsyncedLocalChangeCount(std::string_view trace, const collection::ID& collID) override {
    auto manager = user_->SyncManager();
    // The sync manager may be unavailable for a user who is otherwise loaded; that error is the
    // caller's answer, not a count of zero.
    if (!manager) return fail(manager.error());
    auto count = (*manager)->UnsyncedLocalChangeCount(collID, trace);
    if (!count) return fail(count.error());
    return static_cast<std::int64_t>(*count);
  }
  std::shared_ptr<csclient::CSClientI> WS() override { return user_->WS(); }
  Result<std::shared_ptr<const collection::CollectionI>> Collection(const collection::ID& collID) override {
    return user_->Collection(collID);
  }

 private:
  std::shared_ptr<cached::FilesyncUser> user_;
};

class ServedUserStore final : public UserStoreI {
 public:
  explicit ServedUserStore(std::shared_ptr<cached::UserStore> store) : store_(std::move(store)) {}

  Result<std::shared_ptr<FilesyncUserI>> GetUser(std::string_view userID) override {
    auto user = store_->GetUser(userID);
    if (!user) return fail(user.error());
    // Each call makes a new view, so two lookups of one user give different pointers to the same
    // underlying user. Compare ids, not pointers.
    return std::make_shared<LoadedUser>(std::move(*user));
  }
  Result<std::shared_ptr<cached::FilesyncUser>> GetFilesyncUser(std::string_view userID) override {
    return store_->GetUser(userID);
  }
  bool IsUserStillLoading(std::string_view userID) override { return store_->IsUserStillLoading(userID); }
  std::unordered_map<std::string, cached::SkyfoldUser> GetSkyfoldUsers() override { return store_->GetSkyfoldUsers(); }
  void Remove(std::string_view userID) override { store_->Remove(userID); }
  // Stopping is passed on only when asked for: this class has no destructor that stops the store,
  // so whoever serves it has to call Stop.
  void Stop() override { store_->Stop(); }

 private:
  std::shared_ptr<cached::UserStore> store_;
};

}  // namespace

Result<std::shared_ptr<UserStoreI>> NewUserStore(const util::ConfigI& c, std::shared_ptr<userkeys::UserKeySource> source,
                                                 ShouldLoadUserFunc shouldLoadUserFunc,
                                                 std::shared_ptr<asyncjob::NotificationPipe> pipe, int wsPoolSize) {
  // The configuration lives as long as the daemon; the store only borrows it.
  std::shared_ptr<const util::ConfigI> config(&c, [](const util::ConfigI*) {});
  cached::UserStoreOptions options;
  // The editing functions are handed in through the options, so the cached store receives them
  // from here.
  options.editFuncs = filesync::NewEditFuncs;
  auto store = cached::NewUserStore(std::move(config), std::move(source), std::move(shouldLoadUserFunc),
                                    std::move(pipe), wsPoolSize, std::move(options));
  if (!store) return fail(store.error());
  return ServeUserStore(std::move(*store));
}

std::shared_ptr<UserStoreI> ServeUserStore(std::shared_ptr<cached::UserStore> store) {
  return std::make_shared<ServedUserStore>(std::move(store));
}

}  // namespace zx::daemon
