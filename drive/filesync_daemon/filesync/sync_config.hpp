#pragma once

// The sync engine's view of one user, and how the engine tells the user store of a change of
// the user's cloud lock. The user store fills both; the engine only reads through them.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "drive/filesync_daemon/util/proxies.hpp"

namespace zx::collection {
class CollectionV1;
class DeviceKeyI;
class PrivateKeyI;
}  // namespace zx::collection

namespace zx::filesync {

// The operations that read the configuration ask it again at every call, so a value replaced
// later (the proxy list) is seen. Implementations are values shared across tasks: every
// operation may be called from several tasks at once.
class SyncConfig {
 public:
  virtual ~SyncConfig() = default;
  virtual std::string BackendHTTPAddress() const = 0;
  virtual std::string BackendWSAddress() const = 0;
  virtual std::string CryptoAddress() const = 0;
  virtual std::string DaemonDir() const = 0;
  virtual std::string DataDir() const = 0;
  virtual std::shared_ptr<const collection::CollectionV1> GetDefaultCollection() const = 0;
  // The device id's text (empty when the device has none).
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

// Tells the user store that the user's cloud lock changed; fails for a user the store does not
// hold. Must not call back into the syncer manager that calls it.
using CloudLockStatusUpdater = std::function<Status(std::string_view userID, bool isCloudLocked)>;

}  // namespace zx::filesync
