#include "drive/filesync_daemon/cached/user_store.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/cached/errors.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "drive/filesync_daemon/sentryagent/sentryagent.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cached {
namespace {

// Takes the user's hook off the logger and closes both of its files.
void releaseHook(const std::shared_ptr<logging::Hook>& hook) {
  if (!hook) return;
  logging::StandardLogger().RemoveHook(hook.get());
  for (const auto* sink : {&hook->Writer(), &hook->FallOutWriter()}) {
    if (auto f = std::dynamic_pointer_cast<logging::RotatingFileSink>(*sink)) f->Close();
  }
}

}  // namespace

void InittedUsers::add(const cryptorequest::CryptoUser& record) {
  std::lock_guard lock(mu_);
  list_.insert_or_assign(utf8::ToLower(record.UserID), record);
}

void InittedUsers::remove(std::string_view id) {
  std::lock_guard lock(mu_);
  list_.erase(utf8::ToLower(id));
}

bool InittedUsers::contain(std::string_view id) const {
  std::lock_guard lock(mu_);
  return list_.contains(utf8::ToLower(id));
}

std::optional<cryptorequest::CryptoUser> InittedUsers::retrieve(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = list_.find(utf8::ToLower(id));
  if (it == list_.end()) return std::nullopt;
  return it->second;
}

void InittedUsers::setDevice(std::string_view id, const cryptorequest::DeviceInfo& device) {
  std::lock_guard lock(mu_);
  if (auto it = list_.find(utf8::ToLower(id)); it != list_.end()) it->second.Device = device;
}

UserStore::UserStore(std::shared_ptr<const util::ConfigI> config, std::shared_ptr<userkeys::UserKeySource> uks,
                     ShouldLoadUserFunc shouldLoadUser, std::shared_ptr<asyncjob::NotificationPipe> pipe,
                     int wsPoolSize, UserStoreOptions options)
    : ctx_(with_cancel(zx::Context::background(*options.clock))),
      wsPoolSize_(wsPoolSize),
      config_(std::move(config)),
      uks_(std::move(uks)),
      shouldLoadUser_(std::move(shouldLoadUser)),
      pipe_(std::move(pipe)),
      options_(std::move(options)) {}

Result<std::shared_ptr<UserStore>> NewUserStore(std::shared_ptr<const util::ConfigI> config,
                                                std::shared_ptr<userkeys::UserKeySource> uks,
                                                ShouldLoadUserFunc shouldLoadUser,
                                                std::shared_ptr<asyncjob::NotificationPipe> pipe, int wsPoolSize,
                                                UserStoreOptions options) {
  if (!config || !uks || !pipe) return fail("user store: configuration, key source and pipe are required");
  if (!shouldLoadUser) shouldLoadUser = [](std::string_view) { return true; };
  std::shared_ptr<UserStore> store(new UserStore(std::move(config), std::move(uks), std::move(shouldLoadUser),
                                                 std::move(pipe), wsPoolSize, std::move(options)));
  store->tasks_.Spawn("userStore", [s = store.get()] { s->discoveryLoop(); });
  return store;
}

UserStore::~UserStore() {
  Stop();
  tasks_.Join();
  std::unordered_map<std::string, std::shared_ptr<FilesyncUser>> users;
  {
    std::lock_guard lock(mu_);
    users.swap(users_);
    skyfoldUsers_.clear();
  }
  for (auto& [id, u] : users) u->stopServices();
  users.clear();
}

void UserStore::discoveryLoop() {
  logging::Entry log;
  while (true) {
    if (ctx_.ctx.done()) {
      log.Info("context stopped. Stop userStore loop");
      return;
    }
    discoveryPass();
    ctx_.ctx.wait_for(options_.discoveryInterval);
  }
}

void UserStore::discoveryPass() {
  logging::Entry log;
  for (const auto& account : uks_->GetAvailableUsers()) {
    if (ctx_.ctx.done()) return;
    const auto& id = account.UserID;
    if (account.Device.Status == "locked") {
      log.Info("skipping loading user " + id + " because device is locked");
      continue;
    }
    if (!shouldLoadUser_(id)) continue;
    if (inittedUsers_.contain(id)) {
      auto stored = inittedUsers_.retrieve(id);
      if (stored && stored->Device.DeviceID != account.Device.DeviceID) {
        inittedUsers_.setDevice(id, account.Device);
        UpdateUserDeviceID(id, account.Device);
      }
      continue;
    }
    // The id becomes part of the user's file and folder names.
    if (auto st = osutil::CheckUserIDPathElement(id); !st) {
      log.WithField("userID", id).WithField("err", st.error()).Error("skipping a user whose id cannot name a folder");
      continue;
    }
    {
      std::lock_guard lock(retryMu_);
      if (auto it = retry_.find(utf8::ToLower(id)); it != retry_.end() && options_.clock->now() < it->second.notBefore)
        continue;
    }
    startUser(account);
  }
}

void UserStore::startUser(const cryptorequest::CryptoUser& account) {
  const auto& id = account.UserID;
  auto hook = logging::NewUserLogHook(config_->Mode().ZembrixMode(), config_->LogDir(), id);
  auto mainLogger = std::dynamic_pointer_cast<logging::RotatingFileSink>(hook->Writer());
  logging::StandardLogger().AddHook(hook);
  inittedUsers_.add(account);
  sentryagent::SetScopeTag("device_id", account.Device.DeviceID);
  if (!account.Org.OrgID.empty()) sentryagent::SetScopeTag("org.id", account.Org.OrgID);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  auto trace = fmt::format("newUser-{}-{}", secs.count(), id);
  tasks_.Spawn("newUser", [this, account, mainLogger, hook, trace] { newUser(account, mainLogger, hook, trace); });
}

void UserStore::newUser(cryptorequest::CryptoUser account, std::shared_ptr<logging::RotatingFileSink> mainLogger,
                        std::shared_ptr<logging::Hook> hook, std::string trace) {
  BringUpArgs args;
  args.storeCtx = ctx_.ctx;
  args.config = config_;
  args.uks = uks_;
  args.pipe = pipe_;
  args.handleExeMutex = &handleExeMutex_;
  args.mainLogger = mainLogger;
  args.account = account;
  args.hook = hook;
  args.updateCloudLockStatus = [this](std::string_view userID, bool locked) {
    return UpdateCloudLockStatus(userID, locked);
  };
  args.trace = trace;
  args.wsPoolSize = wsPoolSize_;
  args.options = &options_;
  auto user = newFilesyncUser(std::move(args));
  const auto key = utf8::ToLower(account.UserID);
  if (!user) {
    logging::UserField(account.UserID)
        .WithField("err", user.error().wrap("failed to initialize a user"))
        .WithField("trace", trace)
        .Error("");
    // Whatever the bring-up made is gone with it; a later pass tries again after a back-off,
    // so one transient failure does not leave the user unserved until the process ends.
    releaseHook(hook);
    {
      std::lock_guard lock(retryMu_);
      auto& r = retry_[key];
      if (r.delay == Clock::duration::zero()) r.delay = options_.retryStart;
      r.delay = std::min<Clock::duration>(r.delay * 2, options_.retryMax);
      r.notBefore = options_.clock->now() + r.delay;
    }
    inittedUsers_.remove(account.UserID);
    return;
  }
  {
    std::lock_guard lock(retryMu_);
    retry_.erase(key);
  }
  std::lock_guard lock(mu_);
  logging::UserField(account.UserID)
      .WithField("trace", trace)
      .Infof("userStore.setUser: filesyncUser={}", static_cast<const void*>(user->get()));
  users_.insert_or_assign(key, *user);
  skyfoldUsers_.insert_or_assign(key, newSkyfoldUser(**user));
}

Result<std::shared_ptr<FilesyncUser>> UserStore::GetUser(std::string_view userID) const {
  std::lock_guard lock(mu_);
  auto it = users_.find(utf8::ToLower(userID));
  if (it == users_.end()) return fail(Error(ErrUserNotInitialized).wrap(fmt::format("'{}'", userID)));
  return it->second;
}

bool UserStore::IsUserStillLoading(std::string_view userID) const {
  auto key = utf8::ToLower(userID);
  {
    std::lock_guard lock(mu_);
    if (users_.contains(key)) return false;
  }
  if (inittedUsers_.contain(key)) return true;
  std::lock_guard lock(retryMu_);
  return retry_.contains(key);
}

std::unordered_map<std::string, SkyfoldUser> UserStore::GetSkyfoldUsers() const {
  std::lock_guard lock(mu_);
  return skyfoldUsers_;
}

std::vector<std::string> UserStore::LoadedUserIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, u] : users_) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

Status UserStore::UpdateCloudLockStatus(std::string_view userID, bool locked) {
  std::lock_guard lock(mu_);
  auto it = skyfoldUsers_.find(utf8::ToLower(userID));
  if (it == skyfoldUsers_.end())
    return fail(Error(ErrNotInitialized).wrap(fmt::format("skyfold user '{}' not found", userID)));
  it->second.setCloudLocked(locked);
  return {};
}

void UserStore::UpdateUserDeviceID(std::string_view userID, const cryptorequest::DeviceInfo& device) {
  std::lock_guard lock(mu_);
  if (auto it = users_.find(utf8::ToLower(userID)); it != users_.end()) it->second->SetDeviceID(device.DeviceID);
}

std::shared_ptr<FilesyncUser> UserStore::removeLocked(const std::string& key) {
  auto it = users_.find(key);
  if (it == users_.end()) return nullptr;
  auto user = it->second;
  user->stopServices();
  users_.erase(it);
  skyfoldUsers_.erase(key);
  inittedUsers_.remove(key);
  return user;
}

void UserStore::Remove(std::string_view userID) {
  std::shared_ptr<FilesyncUser> user;
  {
    std::lock_guard lock(mu_);
    user = removeLocked(utf8::ToLower(userID));
  }
  // The user's tasks are joined here, outside the store's lock: the keep-alive loop may be
  // reporting a lock change to the store.
  user.reset();
}

void UserStore::RemoveAllUsers() {
  for (const auto& id : LoadedUserIDs()) Remove(id);
}

void UserStore::Stop() { ctx_.cancel(); }

}  // namespace zx::cached
