#pragma once

// What the sync engine reads of one user: addresses, folders, keys, the default collection and
// the module settings. The user store's per-user context implements it, so that the user store
// depends on the engine and not the reverse.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/util/proxies.hpp"

namespace zx::collection {
class DeviceKeyI;
class PrivateKeyI;
}  // namespace zx::collection

namespace zx::filesync {

class SyncConfig {
 public:
  virtual ~SyncConfig() = default;
  virtual std::string BackendHTTPAddress() const = 0;
  virtual std::string BackendWSAddress() const = 0;
  virtual std::string CryptoAddress() const = 0;
  virtual std::string DaemonDir() const = 0;
  virtual std::string DataDir() const = 0;
  virtual std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const = 0;
  virtual std::string GetDeviceID() const = 0;
  virtual std::shared_ptr<collection::DeviceKeyI> GetDeviceKey() const = 0;
  virtual std::string GetUserID() const = 0;
  virtual std::shared_ptr<const collection::PrivateKeyI> GetUserKey() const = 0;
  virtual std::string GetUserRoot() const = 0;
  virtual bool LocalSync() const = 0;
  virtual const util::ModuleConfigMapI& ModuleConfigMap() const = 0;
  virtual std::string ZXName() const = 0;
  virtual std::vector<util::Proxies> Proxies() const = 0;
  virtual std::string TempDir() const = 0;
};

// Tells the user store that the user's cloud lock changed: (user id, is cloud locked).
using CloudLockStatusUpdater = std::function<Status(const std::string& userID, bool isCloudLocked)>;

}  // namespace zx::filesync
