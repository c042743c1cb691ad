#pragma once

// A stand-in world for request tests: the collection server with its collection store on a
// loopback port, the crypto-service stand-in, and real Clients of users with real keys.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::csclient::testing {

class WorldModules final : public util::ModuleConfigMapI {
 public:
  std::optional<util::ModuleConfig> RetrieveModuleConfig(std::string_view module) const override {
    if (module != "csclient") return std::nullopt;
    return util::ModuleConfig(util::ProdModulesConfig().CsclientConfig);
  }
  void setModuleConfig(std::string, util::ModuleConfig) override {}
};

class WorldConfig final : public csConfigI {
 public:
  std::string ws;
  std::string crypto;
  WorldModules modules;
  std::string BackendHTTPAddress() const override { return "http://127.0.0.1:1"; }
  std::string BackendWSAddress() const override { return ws; }
  std::string CryptoAddress() const override { return crypto; }
  const util::ModuleConfigMapI& ModuleConfigMap() const override { return modules; }
  std::vector<util::Proxies> Proxies() const override { return {}; }
  Result<std::string> FetchCertifiPatchLocation(const std::string&) const override {
    return fail("no certificate bundle here");
  }
};

inline collserver::VerifyKey verifyHalfOf(const collection::PrivateKeyI& key) {
  auto record = key.Public()->PublicPermissionKey();
  return collserver::VerifyKey{record.verify_key().protocol_version(), record.verify_key().key()};
}

// Keeps every record of the process logger while it lives.
class LogCapture final : public logging::HookI {
 public:
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    logging::StandardLogger().AddHook(c);
    return c;
  }
  ~LogCapture() override = default;
  void Uninstall() { logging::StandardLogger().RemoveHook(this); }
  std::vector<logging::Level> Levels() const override { return logging::AllLevels(); }
  Status Fire(const logging::Record& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return {};
  }
  std::vector<logging::Record> Messages(std::string_view message) const {
    std::lock_guard lock(mu_);
    std::vector<logging::Record> out;
    for (const auto& r : records_)
      if (r.message == message) out.push_back(r);
    return out;
  }
  // Whether any record holds the text in its message or in a text field.
  bool Mentions(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& r : records_) {
      if (r.message.find(text) != std::string::npos) return true;
      for (const auto& [k, v] : r.fields) {
        if (const auto* s = std::get_if<std::string>(&v); s && s->find(text) != std::string::npos) return true;
        if (const auto* e = std::get_if<Error>(&v); e && e->message().find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<logging::Record> records_;
};

class StandInWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = collserver::CollectionServer::Start(collserver::KeyDirectory{});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    store = std::make_unique<collserver::CollectionStore>(*server);
    crypto = std::make_unique<cryptoservice::CryptoService>(cryptoservice::World{});
    ASSERT_TRUE(crypto->Start());
    config.ws = server->URL();
    config.crypto = crypto->base_url();
  }
  void TearDown() override {
    for (auto& c : clients) c->Stop();
    clients.clear();
    server->Stop();
    crypto->Stop();
  }

  // The user's key, made on first use and known to the server from then on.
  std::shared_ptr<collection::PrivateKey> userKey(const std::string& user) {
    auto& k = userKeys[user];
    if (!k) {
      auto made = collection::NewKey(1);
      EXPECT_TRUE(made.has_value());
      k = std::make_shared<collection::PrivateKey>(*made);
      server->Keys().AddUserKey(user, k->Version(), verifyHalfOf(*k));
    }
    return k;
  }

  // A client of the user on its own device; every call makes a new device.
  std::shared_ptr<Client> connect(const std::string& user) {
    auto key = userKey(user);
    auto device = collection::NewKey(1);
    EXPECT_TRUE(device.has_value());
    auto devicePrivate = std::make_shared<collection::PrivateKey>(*device);
    std::string deviceID = "6f1c2a3b-0000-4000-8000-0000000000" + fmt::format("{:02x}", ++devices);
    server->Keys().AddDeviceKey(user, deviceID, devicePrivate->Version(), verifyHalfOf(*devicePrivate));
    auto c = NewWS(config, user, key, std::make_shared<DeviceKey>(devicePrivate, deviceID));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return nullptr;
    clients.push_back(*c);
    return *c;
  }

  // A protocol-1 collection created on the server by the client's user.
  std::shared_ptr<collection::CollectionV1> createV1(Client& client, const std::string& name) {
    auto init = collection::NewInitCollection(*userKey(client.GetUserID()), name, 1, client.GetUserID());
    EXPECT_TRUE(init.has_value()) << init.error().message();
    if (!init) return nullptr;
    ::collection::FSRequest r;
    r.set_method(::collection::INIT);
    r.set_api_version(client.GetAPIVersion());
    r.set_collection_id((*init)->GetID().str());
    *r.mutable_init() = (*init)->GetInitRequest();
    r.mutable_init()->set_protocol_version(1);
    auto answer = client.CallAndCheckStatus(r, {});
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return (*init)->AsCollection();
  }

  std::unique_ptr<collserver::CollectionServer> server;
  std::unique_ptr<collserver::CollectionStore> store;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  WorldConfig config;
  std::map<std::string, std::shared_ptr<collection::PrivateKey>> userKeys;
  std::vector<std::shared_ptr<Client>> clients;
  int devices = 0;
};

}  // namespace zx::csclient::testing
