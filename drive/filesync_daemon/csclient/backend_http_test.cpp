#include "drive/filesync_daemon/csclient/backend_http.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/net/test_connect_proxy.hpp"
#include "common/net/test_ports.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/key_test_support.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/test_config.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/backend_server.hpp"
#include "standins/collection_server/server.hpp"

namespace zx::csclient {
namespace {

using collection::testing::fieldText;
using collection::testing::LogCapture;
using collserver::BackendServer;

using testing::TestConfig;

collserver::VerifyKey verifyHalf(const collection::PrivateKeyI& key) {
  auto record = key.Public()->PublicPermissionKey();
  return collserver::VerifyKey{record.verify_key().protocol_version(), record.verify_key().key()};
}

using ConnectProxy = net::testing::ConnectProxy;

// A stand-in backend with one registered user and device, and a signed client of them.
struct Fixture : ::testing::Test {
  const std::string user = "Alice@Example.com";
  const std::string deviceID = "6F1C8E2A-0B3D-4C5E-8F90-A1B2C3D4E5F6";
  std::shared_ptr<collserver::KeyDirectory> keys = std::make_shared<collserver::KeyDirectory>();
  std::unique_ptr<BackendServer> server;
  TestConfig config;
  std::shared_ptr<const collection::PrivateKeyI> userKey;
  std::shared_ptr<const collection::PrivateKeyI> devicePrivate;
  std::shared_ptr<collection::DeviceKeyI> deviceKey;
  std::vector<util::Proxies> proxies;
  bool proxiesFail = false;
  AgentLimits limits;
  std::unique_ptr<backendHTTPClient> client;

  void SetUp() override {
    config.crypto = "http://127.0.0.1:1";
    auto uk = collection::NewKey(2);
    auto dk = collection::NewKey(0);
    ASSERT_TRUE(uk && dk);
    userKey = std::make_shared<collection::PrivateKey>(*uk);
    devicePrivate = std::make_shared<collection::PrivateKey>(*dk);
    deviceKey = std::make_shared<DeviceKey>(devicePrivate, deviceID);
    keys->AddUserKey(user, 2, verifyHalf(*userKey));
    keys->AddDeviceKey(user, deviceID, 0, verifyHalf(*devicePrivate));
    start({});
  }

  void start(collserver::BackendOptions options) {
    if (server) server->Stop();
    auto s = BackendServer::Start(keys, options);
    ASSERT_TRUE(s) << s.error().message();
    server = std::move(*s);
    config.backend = server->URL();
    client = std::make_unique<backendHTTPClient>(
        config, user, userKey, deviceKey,
        [this](std::string_view crypto, std::string_view url, std::string_view uid) -> Result<std::vector<util::Proxies>> {
          EXPECT_EQ(crypto, config.CryptoAddress());
          EXPECT_TRUE(url.starts_with(config.backend)) << url;
          EXPECT_EQ(uid, user);
          if (proxiesFail) return fail("crypto service unreachable");
          return proxies;
        },
        limits);
  }

  collserver::BackendExchange last() const {
    auto all = server->Exchanges();
    EXPECT_FALSE(all.empty());
    return all.empty() ? collserver::BackendExchange{} : all.back();
  }
  static std::string header(const collserver::BackendExchange& ex, std::string_view name) {
    for (const auto& [k, v] : ex.headers)
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    return "<absent>";
  }
};

TEST_F(Fixture, GlobalSyncIsSignedOverPathMethodAndNoBody) {
  auto on = client->GetGlobalSync(user);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_TRUE(*on);
  auto ex = last();
  EXPECT_EQ(ex.refusal, "");
  EXPECT_EQ(header(ex, "Content-Type"), "application/json");
  EXPECT_EQ(header(ex, "Accept-Version"), "v8");
  EXPECT_EQ(header(ex, "x-user-id"), user);
  EXPECT_EQ(header(ex, "x-device-id"), deviceID);
  EXPECT_EQ(header(ex, "x-device-key-version"), "0");
  EXPECT_EQ(header(ex, "x-user-key-version"), "2");

  // The device signs the text; the user signs the device signature's bytes.
  auto dsig = base64::decode(header(ex, "x-device-signature"));
  auto usig = base64::decode(header(ex, "x-user-signature"));
  ASSERT_TRUE(dsig && usig);
  const std::string text = "/users/global_sync/user/" + user + ";GET;";
  EXPECT_TRUE(devicePrivate->Public()->Verify(text, *dsig, 0));
  EXPECT_TRUE(userKey->Public()->Verify(*dsig, *usig, 2));
  EXPECT_FALSE(userKey->Public()->Verify(text, *usig, 2));

  server->SetGlobalSync(user, false);
  on = client->GetGlobalSync(user);
  ASSERT_TRUE(on);
  EXPECT_FALSE(*on);

  server->ForceStatus("GET /users/global_sync/user/{user}", 404, 1);
  on = client->GetGlobalSync(user);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "HTTP request to backend failed with status code 404");
}

TEST_F(Fixture, TheServerRefusesWhatWasNotSigned) {
  nlohmann::ordered_json body{{"key", "k"}, {"user_id", user}, {"val", "v"}};
  auto signedReq = client->createReqBodyAndHeader("PUT", "/users/keyval", &body);
  ASSERT_TRUE(signedReq);
  auto [headers, text] = *signedReq;
  EXPECT_EQ(text, R"({"key":"k","user_id":"Alice@Example.com","val":"v"})");
  struct Case {
    const char* name;
    std::string method, url, body;
    int status;
  } cases[] = {
      {"as signed", "PUT", server->URL() + "/users/keyval", text, 200},
      {"query is not signed", "PUT", server->URL() + "/users/keyval?x=1", text, 200},
      {"tampered body", "PUT", server->URL() + "/users/keyval",
       R"({"key":"k","user_id":"Alice@Example.com","val":"w"})", 401},
      {"other method", "POST", server->URL() + "/users/migrate_sync_maps", text, 401},
  };
  for (const auto& c : cases) {
    auto out = client->sendRequest(c.method, c.url, headers, "", c.body);
    ASSERT_TRUE(out.answer) << c.name;
    EXPECT_EQ(out.answer->status, c.status) << c.name;
  }
  ASSERT_GT(server->Exchanges().size(), 2u);
  EXPECT_EQ(server->Exchanges()[2].refusal, "device signature does not verify");
  EXPECT_EQ(server->KeyVal(user, "k"), "v");

  auto bad = client->sendRequest("DELETE", server->URL() + "/users/keyval", headers, "", "");
  ASSERT_EQ(bad.errs.size(), 1u);
  EXPECT_TRUE(bad.errs[0].is(errorRequestType));
  EXPECT_EQ(server->Exchanges().size(), 4u);
}

TEST_F(Fixture, KeyValRoundTripWithLowerCasedKeys) {
  ASSERT_TRUE(client->SetMigrationFlag(true));
  EXPECT_EQ(server->KeyVal(user, "migration-flag/alice@example.com"), "true");
  EXPECT_EQ(nlohmann::json::parse(last().body)["user_id"], user);
  auto flag = client->GetMigrationFlag();
  ASSERT_TRUE(flag) << flag.error().message();
  EXPECT_TRUE(*flag);

  ASSERT_TRUE(client->SetSyncMap({{"b", true}, {"a", false}}));
  const std::string scopeKey = std::string(syncMapScopeID) + "*6f1c8e2a-0b3d-4c5e-8f90-a1b2c3d4e5f6";
  EXPECT_EQ(server->KeyVal(user, scopeKey), R"({"a":false,"b":true})");
  auto map = client->GetSyncMap(deviceID);
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(*map, (std::map<std::string, bool>{{"a", false}, {"b", true}}));

  ASSERT_TRUE(client->FixSyncMapV1({{"<x>&", true}}, "DEV-1"));
  EXPECT_EQ(server->KeyVal(user, "sync-maps/dev-1"), R"({"\u003cx\u003e\u0026":true})");

  // Nothing stored reads as empty.
  auto other = client->GetSyncMap("another-device");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->empty());
}

TEST_F(Fixture, OnlyAnAbsentKeyReadsAsEmpty) {
  server->ForceStatus("GET /users/keyval", 500);
  auto map = client->GetSyncMap(deviceID);
  ASSERT_FALSE(map);
  EXPECT_TRUE(map.error().is(errRequest));
  EXPECT_EQ(map.error().status(), 500);
  EXPECT_FALSE(client->GetMigrationFlag());

  server->SetKeyVal(user, "migration-flag/alice@example.com", "not json");
  server->ForceStatus("GET /users/keyval", 500, 0);
  EXPECT_FALSE(client->GetMigrationFlag());
}

TEST_F(Fixture, AWriteRefusedIsLoggedAndReported) {
  LogCapture logs;
  server->ForceStatus("PUT /users/keyval", 403);
  auto st = client->SetSyncMap({{"a", true}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to get a proper response");
  auto records = logs.withMessage("failed to set sync map");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(fieldText(records[0], "response.StatusCode"), "403");
  auto [status, err] = client->WriteKeyValRequest("k", "v");
  EXPECT_EQ(status, 403);

  st = client->FixSyncMapV1({{"a", true}}, "D1");
  ASSERT_FALSE(st);
  ASSERT_EQ(logs.withMessage("failed to set sync map for device").size(), 1u);
  EXPECT_EQ(fieldText(logs.withMessage("failed to set sync map for device")[0], "deviceID"), "D1");
}

TEST_F(Fixture, MigrationConflictMeansAlreadyDone) {
  ASSERT_TRUE(client->MigrateSyncMap(user));
  EXPECT_TRUE(server->Migrated(user));
  EXPECT_EQ(last().body, R"({"user_id":"Alice@Example.com"})");
  auto again = client->MigrateSyncMap(user);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "http request to backend failed with status code 409: CONFLICT");

  server->ForceStatus("POST /users/migrate_sync_maps", 502, 1);
  auto broken = client->MigrateSyncMap(user);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "http request to backend failed with status code 502");
}

TEST_F(Fixture, DevicesAreListedAndConflictsReported) {
  server->AddDevice(user, R"({"device_id":"d1","device_name":"laptop","platform":"windows","role":null,
      "metadata":{"os":"11"},"lock_info":{"deleted":false,"lock_by_user_id":null,"lock_time":"t"},"is_active":true})");
  auto devices = client->GetUsersDevicesKeys(user);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].DeviceID, "d1");
  EXPECT_FALSE((*devices)[0].Role);
  EXPECT_EQ((*devices)[0].Metadata.at("os"), "11");
  EXPECT_EQ((*devices)[0].LockInfo.LockTime, "t");
  EXPECT_TRUE((*devices)[0].IsActive);
  EXPECT_NE(last().target.find("user_id=Alice%40Example.com"), std::string::npos) << last().target;

  server->ForceStatus("GET /users/devices/keys", 409, 1, "whatever");
  auto conflict = client->GetUsersDevicesKeys(user);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "http request to backend failed with status code 409: CONFLICT");
}

TEST_F(Fixture, ExpiredDeviceKeysAreRefusedAfterwards) {
  ASSERT_TRUE(client->ForceExpireDeviceKeys());
  EXPECT_EQ(last().path, "/users/devices/keys/" + deviceID + "/expire");
  auto on = client->GetGlobalSync(user);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "HTTP request to backend failed with status code 401");
  EXPECT_EQ(last().refusal, "device key expired");
}

TEST_F(Fixture, URLsEscapeIdsAndSortTheQuery) {
  auto url = backendHTTPClient::createURLWithParams("https://h:1", "/users/keyval?old=1",
                                                    {{"user_id", "a b&c"}, {"key", "x/y"}});
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, "https://h:1/users/keyval?key=x%2Fy&user_id=a+b%26c");
  EXPECT_FALSE(backendHTTPClient::createURLWithParams("::", "/x", {}));

  // An id that would change the path travels escaped and is signed as the server decodes it.
  const std::string odd = "../x?y";
  keys->AddUserKey(odd, 2, verifyHalf(*userKey));
  keys->AddDeviceKey(odd, deviceID, 0, verifyHalf(*devicePrivate));
  backendHTTPClient oddClient(config, odd, userKey, deviceKey, nullptr);
  auto on = oddClient.GetGlobalSync(odd);
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(last().path, "/users/global_sync/user/" + odd);
}

TEST_F(Fixture, ProxiesAreTriedInOrderThenDirect) {
  LogCapture logs;
  ConnectProxy proxy(false);
  // The first cannot be reached, the second carries the request; the server's 500 ends the walk.
  proxies = {{"http://127.0.0.1:1", "http://127.0.0.1:" + std::to_string(net::testing::ClosedLoopbackPort())},
             {"", "http://bob:hunter2@127.0.0.1:" + std::to_string(proxy.port())}};
  server->ForceStatus("GET /users/global_sync/user/{user}", 500, 1);
  auto on = client->GetGlobalSync(user);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "HTTP request to backend failed with status code 500");
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_NE(proxy.seen().find("Proxy-Authorization: Basic " + base64::encode(std::string("bob:hunter2"))),
            std::string::npos);
  EXPECT_EQ(server->Exchanges().size(), 1u);
  auto failed = logs.withMessage("proxied request: failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(fieldText(failed[0], "userID"), user);

  // An empty https entry is a direct attempt at its place; a password never reaches the log.
  proxies = {{"http://127.0.0.1:1", ""}, {"", "http://bob:hunter2@127.0.0.1:" + std::to_string(proxy.port())}};
  ASSERT_TRUE(client->GetGlobalSync(user));
  EXPECT_EQ(proxy.tunnels(), 1);

  proxies = {{"", "http://bob:hunter2@127.0.0.1:" + std::to_string(net::testing::ClosedLoopbackPort())}};
  ASSERT_TRUE(client->GetGlobalSync(user));
  ASSERT_EQ(logs.withMessage("proxied request: failed").size(), 2u);
  for (const auto& r : logs.records()) {
    for (const auto& [k, v] : r.fields) EXPECT_EQ(fieldText(r, k).find("hunter2"), std::string::npos) << k;
  }

  // No proxy answer: a warning, then directly.
  proxiesFail = true;
  ASSERT_TRUE(client->GetGlobalSync(user));
  EXPECT_EQ(logs.withMessage("failed to request proxy info").size(), 1u);
}

TEST_F(Fixture, AnUnreachableServerIsAnError) {
  LogCapture logs;
  config.backend = "http://127.0.0.1:" + std::to_string(net::testing::ClosedLoopbackPort());
  auto on = client->GetGlobalSync(user);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().message().starts_with("HTTP request to backend failed: ")) << on.error().message();
  EXPECT_EQ(logs.withMessage("direct request: failed").size(), 1u);
  EXPECT_EQ(client->WriteKeyValRequest("k", "v").first, -1);
  EXPECT_FALSE(client->GetSyncMap(deviceID));
}

TEST_F(Fixture, ATestUserIsProvisionedAndCanSign) {
  collserver::BackendOptions options;
  options.testRoutes = true;
  options.testKeyVersion = 3;
  start(options);
  auto maker = backendHTTPClient::ForTestUsers(config, util::Mode{"local"});
  ASSERT_TRUE(maker);
  auto made = (*maker)->NewTestUser("test-user-1@example.com", "abcde");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->UserKey->Version(), 3u);
  EXPECT_EQ(made->UserMetadata.UserID, "test-user-1@example.com");
  EXPECT_EQ(made->UserMetadata.DisplayName, "abcde");
  EXPECT_EQ(made->UserMetadata.Device.Platform, "macos");
  EXPECT_TRUE(made->UserMetadata.Device.DeviceName.starts_with("device_name_"));
  EXPECT_EQ(made->UserMetadata.Device.DeviceName.size(), 16u);
  EXPECT_EQ(made->UserMetadata.MailCid.size(), 36u);
  EXPECT_EQ(made->DeviceKey->GetDeviceID(), made->UserMetadata.Device.DeviceID);

  auto ex = server->Exchanges();
  ASSERT_EQ(ex.size(), 3u);
  EXPECT_EQ(ex[0].method + " " + ex[0].path, "POST /users");
  EXPECT_EQ(ex[1].method + " " + ex[1].path, "GET /test/users/secret");
  EXPECT_NE(ex[1].target.find("secret_type=account_setup"), std::string::npos);
  EXPECT_EQ(ex[2].method + " " + ex[2].path, "PUT /users");
  for (const auto& e : ex) {
    EXPECT_EQ(header(e, "x-user-signature"), "<absent>");
    EXPECT_EQ(header(e, "Accept-Version"), "v8");
  }

  // The registration carries the log viewer's private key, sealed for the user's key.
  auto reg = nlohmann::json::parse(server->LastRegistration());
  auto wrapped = base64::decode(reg["wrapped_keys"]["wrapped_log_viewer_private_key"].get<std::string>());
  ASSERT_TRUE(wrapped);
  auto opened = made->UserKey->Unwrap(*wrapped, 3);
  ASSERT_TRUE(opened) << opened.error().message();
  auto logViewer = collection::DeserializePrivateKey(*opened, "test-user-1@example.com");
  ASSERT_TRUE(logViewer) << logViewer.error().message();
  EXPECT_EQ(base64::encode((*logViewer)->Public()->PublicPermissionKey().SerializeAsString()),
            reg["public_keys"]["log_viewer_key"].get<std::string>());
  ::collection::PublicUserKey deviceRecord;
  ASSERT_TRUE(deviceRecord.ParseFromString(*base64::decode(reg["device"]["public_key"].get<std::string>())));
  EXPECT_EQ(deviceRecord.key_version(), 0u);

  // The new account signs its own requests.
  backendHTTPClient signedClient(config, "test-user-1@example.com", made->UserKey, made->DeviceKey, nullptr);
  auto on = signedClient.GetGlobalSync("test-user-1@example.com");
  ASSERT_TRUE(on) << on.error().message();
  auto devices = signedClient.GetUsersDevicesKeys("test-user-1@example.com");
  ASSERT_TRUE(devices);
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].DeviceID, made->UserMetadata.Device.DeviceID);

  // The WebSocket side of the stand-in knows the users registered over HTTP: the new account's
  // keys sign envelopes there too.
  auto ws = collserver::CollectionServer::Start(keys);
  ASSERT_TRUE(ws) << ws.error().message();
  (*ws)->Handle(::collection::DEFAULT_COLLECTION_ID, [](const collserver::RequestContext& ctx) {
    ::collection::FSMessage m;
    m.set_error_message(ctx.userID + " " + ctx.deviceID);
    return m;
  });
  config.ws = (*ws)->URL();
  auto wsClient = NewWS(config, "test-user-1@example.com", made->UserKey, made->DeviceKey);
  ASSERT_TRUE(wsClient) << wsClient.error().message();
  ::collection::FSRequest req;
  req.set_method(::collection::DEFAULT_COLLECTION_ID);
  req.set_api_version(21);
  auto answer = (*wsClient)->Call(req, {});
  EXPECT_EQ(answer.status(), ::collection::OK);
  EXPECT_EQ(answer.error_message(), "test-user-1@example.com " + made->UserMetadata.Device.DeviceID);
  (*wsClient)->Stop();
  (*ws)->Stop();

  // A second claim of the same id fails at the first step.
  auto twice = (*maker)->NewTestUser("test-user-1@example.com", "abcde");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().is(errRequest));
}

TEST_F(Fixture, TestUsersAreRefusedInProd) {
  auto prod = backendHTTPClient::ForTestUsers(config, util::Mode{"prod"});
  ASSERT_FALSE(prod);
  EXPECT_TRUE(prod.error().is(errTestUsersInProd));

  // A deployment without the test routes refuses the claim.
  auto maker = backendHTTPClient::ForTestUsers(config, util::Mode{"local"});
  ASSERT_TRUE(maker);
  auto made = (*maker)->NewTestUser("test-user-2@example.com", "abcde");
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(errRequest));
}

TEST_F(Fixture, SignedCallsTravelOverTLS) {
  auto dir = std::filesystem::temp_directory_path() / ("backend-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto cert = standins::tls::MakeTestCertificate(dir.string());
  ASSERT_TRUE(cert) << cert.error().message();
  collserver::BackendOptions options;
  options.tlsCertFile = cert->certFile;
  options.tlsKeyFile = cert->keyFile;

  // A server whose certificate is not trusted is a failed exchange, not an answer.
  start(options);
  ASSERT_TRUE(config.backend.starts_with("https://127.0.0.1:"));
  auto untrusted = client->GetGlobalSync(user);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().message().starts_with("HTTP request to backend failed: ")) << untrusted.error().message();
  EXPECT_TRUE(server->Exchanges().empty());

  limits.caFile = cert->certFile;
  start(options);
  ASSERT_TRUE(client->MigrateSyncMap(user));
  EXPECT_EQ(last().refusal, "");

  // Through a tunnelling proxy as well.
  ConnectProxy proxy(false);
  proxies = {{"", "http://127.0.0.1:" + std::to_string(proxy.port())}};
  ASSERT_TRUE(client->SetMigrationFlag(true));
  EXPECT_EQ(proxy.tunnels(), 1);
  EXPECT_EQ(server->KeyVal(user, "migration-flag/alice@example.com"), "true");
  server->Stop();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zx::csclient
