#pragma once

// Real clients of the stand-in collection server, for tests and benchmarks that cross the
// loopback WebSocket: the settings a client is made with, and user and device keys that the
// server's key directory knows.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/config.hpp"
#include "drive/filesync_daemon/csclient/test_keys.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "standins/collection_server/server.hpp"

namespace zx::csclient::testing {

// The "csclient" module values; production's unless a test changes them.
class Modules final : public util::ModuleConfigMapI {
 public:
  enum class Shape { kPresent, kMissing, kOtherType };
  Shape shape = Shape::kPresent;
  util::CsclientConfigYaml csclient = util::ProdModulesConfig().CsclientConfig;
  std::optional<util::ModuleConfig> RetrieveModuleConfig(std::string_view module) const override {
    if (module != "csclient" || shape == Shape::kMissing) return std::nullopt;
    if (shape == Shape::kOtherType) return util::ModuleConfig(util::FilesyncConfigYaml{});
    return util::ModuleConfig(csclient);
  }
  void setModuleConfig(std::string, util::ModuleConfig) override {}
};

class TestConfig final : public csConfigI {
 public:
  std::string ws;
  std::string crypto;
  std::vector<util::Proxies> proxies;
  Modules modules;
  std::string BackendHTTPAddress() const override { return "http://127.0.0.1:1"; }
  std::string BackendWSAddress() const override { return ws; }
  std::string CryptoAddress() const override { return crypto; }
  const util::ModuleConfigMapI& ModuleConfigMap() const override { return modules; }
  std::vector<util::Proxies> Proxies() const override { return proxies; }
  Result<std::string> FetchCertifiPatchLocation(const std::string&) const override {
    return fail("no certificate bundle here");
  }
};

// Dials the server as userID on deviceID. The keys are made from the ids, so two clients of one
// user and device share them, and are registered in the server's key directory first.
inline Result<std::shared_ptr<Client>> ConnectToStandIn(collserver::CollectionServer& server,
                                                        const csConfigI& config, const std::string& userID,
                                                        const std::string& deviceID,
                                                        const std::vector<WSOption>& options = {}) {
  auto seed = [](const std::string& s) { return static_cast<char>(std::hash<std::string>{}(s) | 1); };
  auto user = std::make_shared<TestKey>(seed(userID), 1);
  auto device = std::make_shared<TestKey>(seed(userID + "/" + deviceID), 1);
  server.Keys().AddUserKey(userID, 1, {1, user->VerifyBytes()});
  server.Keys().AddDeviceKey(userID, deviceID, 1, {1, device->VerifyBytes()});
  return NewWS(config, userID, user, std::make_shared<DeviceKey>(device, deviceID), options);
}

}  // namespace zx::csclient::testing
