#pragma once

// One user's settings as the sync engine reads them: the daemon configuration, asked again at
// every call, beside the user's id, root, default collection and keys.

#include <memory>
#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/filesync/sync_config.hpp"

namespace zx::util {
class ConfigI;
}
namespace zx::userkeys {
class UserKeySource;
}

namespace zx::cached {

// What NewUserContext needs of the key source: the user's device key and user key.
using KeySourceI = userkeys::UserKeySource;

// A value: copies share the configuration and the key handles. The configuration outlives
// every user.
class UserContext final : public filesync::SyncConfig {
 public:
  UserContext(const util::ConfigI& config, std::string uid,
              std::shared_ptr<const collection::CollectionV1> defaultCollection,
              std::shared_ptr<const collection::PrivateKeyI> userKey,
              std::shared_ptr<collection::DeviceKeyI> deviceKey, std::string userRoot);

  std::string BackendHTTPAddress() const override;
  std::string BackendWSAddress() const override;
  std::string CryptoAddress() const override;
  std::string DaemonDir() const override;
  std::string DataDir() const override;
  std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const override { return defaultCollection_; }
  std::string GetDeviceID() const override;
  std::shared_ptr<collection::DeviceKeyI> GetDeviceKey() const override { return deviceKey_; }
  std::string GetUserID() const override { return uid_; }
  std::shared_ptr<const collection::PrivateKeyI> GetUserKey() const override { return userKey_; }
  std::string GetUserRoot() const override { return userRoot_; }
  bool LocalSync() const override;
  const util::ModuleConfigMapI& ModuleConfigMap() const override;
  std::string ZXName() const override;
  std::vector<util::Proxies> Proxies() const override;
  std::string TempDir() const override;

  const util::ConfigI& Config() const { return *config_; }

 private:
  const util::ConfigI* config_;
  std::string uid_;
  std::shared_ptr<const collection::CollectionV1> defaultCollection_;
  std::shared_ptr<const collection::PrivateKeyI> userKey_;
  std::shared_ptr<collection::DeviceKeyI> deviceKey_;
  std::string userRoot_;
};

// Fails only when the key source cannot give the device key; that error comes back unchanged.
Result<UserContext> NewUserContext(const util::ConfigI& config, const std::string& uid, const std::string& userRoot,
                                   KeySourceI& keySource,
                                   std::shared_ptr<const collection::CollectionV1> defaultCollection);

}  // namespace zx::cached
