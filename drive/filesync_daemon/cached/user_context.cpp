#include "drive/filesync_daemon/cached/user_context.hpp"

#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cached {

UserContext::UserContext(const util::ConfigI& config, std::string uid,
                         std::shared_ptr<const collection::CollectionV1> defaultCollection,
                         std::shared_ptr<const collection::PrivateKeyI> userKey,
                         std::shared_ptr<collection::DeviceKeyI> deviceKey, std::string userRoot)
    : config_(&config),
      uid_(std::move(uid)),
      defaultCollection_(std::move(defaultCollection)),
      userKey_(std::move(userKey)),
      deviceKey_(std::move(deviceKey)),
      userRoot_(std::move(userRoot)) {}

std::string UserContext::BackendHTTPAddress() const { return config_->BackendHTTPAddress(); }
std::string UserContext::BackendWSAddress() const { return config_->BackendWSAddress(); }
std::string UserContext::CryptoAddress() const { return config_->CryptoAddress(); }
std::string UserContext::DaemonDir() const { return config_->DaemonDir(); }
std::string UserContext::DataDir() const { return config_->DataDir(); }
std::string UserContext::GetDeviceID() const { return deviceKey_ ? deviceKey_->GetDeviceID() : std::string(); }
bool UserContext::LocalSync() const { return config_->LocalSync(); }
const util::ModuleConfigMapI& UserContext::ModuleConfigMap() const { return config_->ModuleConfigMap(); }
std::string UserContext::ZXName() const { return config_->ZXName(); }
std::vector<util::Proxies> UserContext::Proxies() const { return config_->Proxies(); }
std::string UserContext::TempDir() const { return config_->TempDir(); }

Result<UserContext> NewUserContext(const util::ConfigI& config, const std::string& uid, const std::string& userRoot,
                                   KeySourceI& keySource,
                                   std::shared_ptr<const collection::CollectionV1> defaultCollection) {
  auto deviceKey = keySource.GetUserDeviceKey(uid);
  if (!deviceKey) return fail(deviceKey.error());
  auto userKey = keySource.GetUserKey(uid, uid);
  return UserContext(config, uid, std::move(defaultCollection), std::move(userKey), std::move(*deviceKey), userRoot);
}

}  // namespace zx::cached
