#pragma once

// The user-key source of test runs: it knows only the test users that it created itself on the
// collection server's backend, and holds their keys in memory for the life of the process.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/csclient/backend_http.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::testutil {

class TestUsersKeysSource final : public userkeys::UserKeySource {
 public:
  // `source` is the name the configuration selected it by; `csclient` makes the accounts.
  TestUsersKeysSource(std::string source, std::shared_ptr<csclient::BackendHTTPClientI> csclient)
      : csclient_(std::move(csclient)), source_(std::move(source)) {}

  std::vector<cryptorequest::CryptoUser> GetAvailableUsers() override;
  std::shared_ptr<const collection::DecryptKeyI> GetDecryptKey(std::string_view uid, std::string_view doasUserID,
                                                               const collection::ID& exportID) override;
  // Fails with "have not added this dummy user" for an id it did not create.
  Result<std::shared_ptr<collection::DeviceKeyI>> GetUserDeviceKey(std::string_view uid) override;
  std::shared_ptr<const collection::PrivateKeyI> GetUserKey(std::string_view uid,
                                                            std::string_view doasUserID) override;
  std::shared_ptr<collection::DeviceKeyI> RemoteDeviceKey(std::string_view uid, std::string_view deviceID) override;

  // Creates an account with a random id (mixed letter case) and display name on the backend
  // and keeps its keys under the lower-cased id.
  Result<util::TestUser> NewTestUser();
  const std::string& Source() const { return source_; }

 private:
  const csclient::UserWithKey* find(std::string_view uid) const;

  std::shared_ptr<csclient::BackendHTTPClientI> csclient_;
  std::string source_;
  // Written by user creation, read by the user store's discovery and bring-up.
  mutable std::mutex mu_;
  std::map<std::string, csclient::UserWithKey, std::less<>> dummyUsers_;
};

}  // namespace zx::testutil
