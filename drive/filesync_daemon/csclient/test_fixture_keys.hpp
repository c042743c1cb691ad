/*
 * Hands out user keys through a function the test supplies and records each request for one, so a
 * test can check who was asked for and on whose behalf. The other lookups give an empty list, null
 * or an error.
 */
#pragma once

// Public user keys as the crypto service would hand them out, here from a test's own users.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/filesync_daemon/userkeys/userkeys.hpp"

namespace zx::csclient::testing {

class FixtureKeys final : public userkeys::UserKeySource {
 public:
  explicit FixtureKeys(std::function<std::shared_ptr<const collection::PrivateKeyI>(const std::string&)> keyOf)
      : keyOf_(std::move(keyOf)) {}
  std::vector<cryptorequest::CryptoUser> GetAvailableUsers() override { return {}; }
  std::shared_ptr<const collection::DecryptKeyI> GetDecryptKey(std::string_view, std::string_view,
                                                               const collection::ID&) override {
    return nullptr;
  }
  Result<std::shared_ptr<collection::DeviceKeyI>> GetUserDeviceKey(std::string_view) override {
    return fail("no device keys here");
  }
  std::shared_ptr<const collection::PrivateKeyI> GetUserKey(std::string_view uid, std::string_view doas) override {
    // Recorded before the lookup, so a request for a user without a key is kept too, and repeats
    // stay in order. The second name is recorded but has no influence on the key returned.
    asked.emplace_back(uid, doas);
    return keyOf_(std::string(uid));
  }
  std::shared_ptr<collection::DeviceKeyI> RemoteDeviceKey(std::string_view, std::string_view) override {
    return nullptr;
  }
  std::vector<std::pair<std::string, std::string>> asked;

 private:
  std::function<std::shared_ptr<const collection::PrivateKeyI>(const std::string&)> keyOf_;
};

}  // namespace zx::csclient::testing
