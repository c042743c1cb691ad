/*
 * Runs a server and a crypto service in the test's own process and lets tests open clients on
 * them. SetUp starts both with no users and copies their addresses into the config, so a client
 * can be made afterwards. connect then makes a user's keys, registers their public halves and
 * opens the client, and newCollection sends that client's INIT request. Teardown goes the other
 * way, clients before servers.
 */
#pragma once

// Real drive clients against the stand-in collection server over loopback: the server with
// its collection, node and block stores, the crypto-service stand-in that key refreshes ask,
// and users whose real user and device keys the server knows.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::csclient::testing {

// Builds the production settings anew on each call, so a test can change whether and as what type
// they are found, but not their values.
class Modules final : public util::ModuleConfigMapI {
 public:
  enum class Shape { kPresent, kMissing, kOtherType };
  Shape shape = Shape::kPresent;
  std::optional<util::ModuleConfig> RetrieveModuleConfig(std::string_view module) const override {
    // A wrong module name gives nullopt whatever the shape is.
    if (module != "csclient" || shape == Shape::kMissing) return std::nullopt;
    if (shape == Shape::kOtherType) return util::ModuleConfig(util::FilesyncConfigYaml{});
    return util::ModuleConfig(util::ProdModulesConfig().CsclientConfig);
  }
  void setModuleConfig(std::string, util::ModuleConfig) override {}
};

// The ws and crypto addresses stay empty until the fixture has started the two services and fills
// them in.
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

class LiveServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Starts with an empty key directory; connect adds each user's keys while the server runs.
    auto s = collserver::CollectionServer::Start(collserver::KeyDirectory{});
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    colls = std::make_unique<collserver::CollectionStore>(*server);
    // No block store is given, so this fixture covers collections and entries without block
    // contents.
    entries = std::make_unique<collserver::EntryStore>(nullptr, colls.get());
    entries->Register(*server);
    crypto = std::make_unique<cryptoservice::CryptoService>(cryptoservice::World{});
    ASSERT_TRUE(crypto->Start());
    // The addresses are read after both starts, since they come from the running services.
    config.ws = server->URL();
    config.crypto = crypto->base_url();
  }
  void TearDown() override {
    // Clients are stopped and released while their server still answers, so none of them outlives
    // its connection's other end.
    for (auto& c : clients) c->Stop();
    clients.clear();
    server->Stop();
    crypto->Stop();
  }

  // A client of a user whose new user and device keys the server learns first.
  std::shared_ptr<Client> connect(const std::string& userID, const std::string& deviceID) {
    auto userKey = std::make_shared<collection::PrivateKey>(*collection::NewKey(1));
    auto deviceKey = std::make_shared<collection::PrivateKey>(*collection::NewKey(1));
    // Takes the verify half of a key in the form the server's directory keeps; the private half
    // stays with the client.
    auto verify = [](const collection::PrivateKey& k) {
      auto pub = k.Public()->FSRequestKey();
      return collserver::VerifyKey{pub.verify_key_protocol(), pub.verify_key(), false};
    };
    server->Keys().AddUserKey(userID, userKey->Version(), verify(*userKey));
    server->Keys().AddDeviceKey(userID, deviceID, deviceKey->Version(), verify(*deviceKey));
    auto c = NewWS(config, userID, userKey, std::make_shared<DeviceKey>(deviceKey, deviceID));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    // Null after a failed connect, with the failure already reported, so a caller must check
    // before using the client.
    if (!c) return nullptr;
    clients.push_back(*c);
    return *c;
  }

  // A new collection of the client's user, created on the server; a protocol-2 root ACL node
  // gets the public halves of rootNodeKeys when given.
  std::unique_ptr<collection::InitCollectionI> newCollection(Client& c, std::uint64_t protocolVersion,
                                                             const collection::ACLPermission* rootNodeKeys = nullptr,
                                                             const std::string& name = "Files") {
    // The collection and its keys are made locally; the server learns of them through the INIT
    // request below.
    auto init = collection::NewInitCollection(*c.GetUserKey(), name, protocolVersion, c.GetUserID());
    EXPECT_TRUE(init.has_value()) << init.error().message();
    if (!init) return nullptr;
    ::collection::FSRequest r;
    r.set_api_version(c.GetAPIVersion());
    r.set_method(::collection::INIT);
    r.set_collection_id((*init)->GetID().str());
    *r.mutable_init() = (*init)->GetInitRequest();
    r.mutable_init()->set_protocol_version(protocolVersion);
    // Without rootNodeKeys the request carries no node permissions beyond what GetInitRequest put
    // there.
    if (rootNodeKeys) {
      auto perms = rootNodeKeys->ToNodePermissions(c.GetUserID());
      EXPECT_TRUE(perms.has_value());
      if (perms)
        for (const auto& p : *perms) *r.mutable_init()->add_root_dir_permissions() = p;
    }
    auto answer = c.CallAndCheckStatus(r, {});
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    // Returned even when the server refused the request; the test is then marked failed but goes
    // on.
    return std::move(*init);
  }

  // Declaration order matters: members are destroyed in reverse, so the stores go before the
  // server they were built on, and entries before the colls it points to.
  std::unique_ptr<collserver::CollectionServer> server;
  std::unique_ptr<collserver::CollectionStore> colls;
  std::unique_ptr<collserver::EntryStore> entries;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  TestConfig config;
  std::vector<std::shared_ptr<Client>> clients;
};

}  // namespace zx::csclient::testing
