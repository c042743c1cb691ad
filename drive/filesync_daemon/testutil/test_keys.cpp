#include "drive/filesync_daemon/testutil/test_keys.hpp"

#include "common/utf8.hpp"

namespace zx::testutil {

const csclient::UserWithKey* TestUsersKeysSource::find(std::string_view uid) const {
  auto it = dummyUsers_.find(utf8::ToLower(uid));
  return it == dummyUsers_.end() ? nullptr : &it->second;
}

std::vector<cryptorequest::CryptoUser> TestUsersKeysSource::GetAvailableUsers() {
  std::lock_guard lock(mu_);
  std::vector<cryptorequest::CryptoUser> out;
  out.reserve(dummyUsers_.size());
  for (const auto& [id, user] : dummyUsers_) out.push_back(user.UserMetadata);
  return out;
}

std::shared_ptr<const collection::DecryptKeyI> TestUsersKeysSource::GetDecryptKey(std::string_view uid,
                                                                                  std::string_view,
                                                                                  const collection::ID&) {
  std::lock_guard lock(mu_);
  const auto* user = find(uid);
  return user ? user->UserKey : nullptr;
}

Result<std::shared_ptr<collection::DeviceKeyI>> TestUsersKeysSource::GetUserDeviceKey(std::string_view uid) {
  std::lock_guard lock(mu_);
  const auto* user = find(uid);
  if (user == nullptr) return fail("have not added this dummy user");
  return user->DeviceKey;
}

std::shared_ptr<const collection::PrivateKeyI> TestUsersKeysSource::GetUserKey(std::string_view uid,
                                                                              std::string_view) {
  std::lock_guard lock(mu_);
  const auto* user = find(uid);
  return user ? user->UserKey : nullptr;
}

std::shared_ptr<collection::DeviceKeyI> TestUsersKeysSource::RemoteDeviceKey(std::string_view uid,
                                                                            std::string_view) {
  std::lock_guard lock(mu_);
  const auto* user = find(uid);
  return user ? user->DeviceKey : nullptr;
}

Result<util::TestUser> TestUsersKeysSource::NewTestUser() {
  std::string userID = util::RandUserID();
  std::string name = util::RandString(5);
  // The backend call runs outside the lock: discovery keeps reading the table meanwhile.
  auto made = csclient_->NewTestUser(userID, name);
  if (!made) return fail(made.error());
  {
    std::lock_guard lock(mu_);
    dummyUsers_.insert_or_assign(utf8::ToLower(userID), std::move(*made));
  }
  return util::TestUser{name, userID, ""};
}

}  // namespace zx::testutil
