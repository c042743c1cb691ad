#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/net/http_server.hpp"
#include "drive/filesync_daemon/httpclient/test_support.hpp"
#include "proto/collections.pb.h"

namespace zx::cryptorequest {
namespace {

using cryptoservice::World;
using httpclient::testing::StandIn;
using nlohmann::json;

const std::string kGroup = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

World world() {
  World w = StandIn::demoWorld();
  w.users[0].orgID = "org-1";
  w.users[0].mail["srv-1"]["ref-1"] = "hello";
  auto add = [&](cryptoservice::NewUserOptions o) {
    auto u = cryptoservice::MakeUser(o);
    EXPECT_TRUE(u);
    w.users.push_back(std::move(*u));
  };
  add({.userID = "noorg@zembrix.test"});
  add({.userID = "J\xC3\xB6rg@zembrix.test"});
  add({.userID = "a/b?c#d%e@zembrix.test", .orgID = "o/1#2"});
  add({.userID = "other@zembrix.test", .displayName = "Other", .localDevice = false});
  auto groupKey = cryptoservice::HeldUserKey::Generate(4, true);
  EXPECT_TRUE(groupKey);
  w.groups.push_back({kGroup, {{*groupKey, false}}});
  w.orgs.push_back({"org-1", kGroup});
  w.orgs.push_back({"o/1#2", kGroup});
  w.proxies.push_back({"http://proxy.test:3128", "http://proxy.test:3129"});
  w.certifiPatch = "/etc/zembrix/ca-bundle.pem";
  return w;
}

class CryptoRequest : public ::testing::Test {
 protected:
  StandIn s{world()};

  // The one request the service saw since the last call.
  cryptoservice::RecordedRequest only() {
    auto seen = s.service->Requests();
    s.service->ClearRequests();
    EXPECT_EQ(seen.size(), 1u);
    return seen.empty() ? cryptoservice::RecordedRequest{} : seen[0];
  }
};

TEST_F(CryptoRequest, ListLocalUsersReadsTheAccountRecords) {
  auto users = ListLocalUsers(s.url);
  ASSERT_TRUE(users) << users.error().message();
  auto req = only();
  EXPECT_EQ(req.route, "/get/account/list/local");
  EXPECT_EQ(req.body, "{}");

  ASSERT_EQ(users->size(), 4u);  // the user without a device here is no local account
  const auto& demo = (*users)[0];
  const auto world = s.service->world();
  const auto& held = world.users[0];
  EXPECT_EQ(demo.UserID, "demo@zembrix.test");
  EXPECT_EQ(demo.DisplayName, "Demo User");
  EXPECT_EQ(demo.Org.OrgID, "org-1");
  EXPECT_EQ(demo.MailCid, held.mailCID);
  EXPECT_EQ(demo.Device.DeviceID, held.devices[0].deviceID);
  EXPECT_EQ(demo.Device.Status, "active");
  EXPECT_EQ(demo.Device.PublicKey, base64::encode(held.devices[0].keys[0].key->verifyKey()));
  auto cid = demo.GetMailCID();
  ASSERT_TRUE(cid);
  EXPECT_EQ(cid->UUID(), held.mailCID);

  CryptoUser broken;
  broken.MailCid = "not a uuid";
  EXPECT_FALSE(broken.GetMailCID());
}

TEST_F(CryptoRequest, FetchUserDeviceInfoMatchesUnderCaseFolding) {
  const auto world = s.service->world();
  const std::pair<std::string, std::string> found[] = {
      {"DEMO@Zembrix.TEST", world.users[0].devices[0].deviceID},
      {"J\xC3\x96RG@zembrix.test", world.users[2].devices[0].deviceID},  // Ö folds to ö
  };
  for (const auto& [asked, device] : found) {
    auto info = FetchUserDeviceInfo(s.url, asked);
    ASSERT_TRUE(info) << asked << ": " << info.error().message();
    EXPECT_EQ(info->DeviceID, device) << asked;
  }
  for (const char* missing : {"nobody@zembrix.test", "other@zembrix.test"}) {
    auto info = FetchUserDeviceInfo(s.url, missing);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().message(), "fetchUserDeviceInfo: user did not have any info");
  }
}

TEST_F(CryptoRequest, FetchAdminIDFollowsTheUsersOrganisation) {
  auto group = collection::UUIDToID(kGroup);
  ASSERT_TRUE(group);

  s.service->ClearRequests();
  auto id = FetchAdminID(s.url, "Demo@zembrix.test");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, *group);
  auto seen = s.service->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].route, "/get/{user}/orgs/{org}");
  EXPECT_EQ(seen[1].path, "/get/Demo@zembrix.test/orgs/org-1");
  EXPECT_EQ(seen[1].body, "{}");

  // Ids that hold "/", "?", "#" and "%" arrive as they are.
  id = FetchAdminID(s.url, "a/b?c#d%e@zembrix.test");
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, *group);

  s.service->ClearRequests();
  id = FetchAdminID(s.url, "noorg@zembrix.test");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->IsZero());
  EXPECT_EQ(s.service->Requests().size(), 1u);  // no second request

  id = FetchAdminID(s.url, "nobody@zembrix.test");
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().is(ErrUserNotFound));
  EXPECT_EQ(id.error().message(), "user not found");
}

TEST_F(CryptoRequest, FetchRemoteUsersAsksForTheListedIds) {
  s.service->ClearRequests();
  auto none = FetchRemoteUsers(s.url, "demo@zembrix.test", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(s.service->Requests().empty());  // nothing sent

  auto users = FetchRemoteUsers(s.url, "demo@zembrix.test", {"other@zembrix.test", "nobody@zembrix.test"});
  ASSERT_TRUE(users) << users.error().message();
  auto req = only();
  EXPECT_EQ(req.path, "/get/account/demo@zembrix.test");
  EXPECT_EQ(req.body, R"({"user_ids":["other@zembrix.test","nobody@zembrix.test"]})");
  ASSERT_EQ(users->size(), 1u);
  const RemoteUser& other = users->at("other@zembrix.test");
  const auto world = s.service->world();
  const auto* held = world.findUser("other@zembrix.test");
  EXPECT_EQ(other.DisplayName, "Other");
  EXPECT_EQ(other.MailCollectionID, held->mailCID);
  EXPECT_EQ(other.DriveCollectionID, held->defaultCollectionID);
  EXPECT_EQ(other.GetMailCID()->UUID(), held->mailCID);
}

TEST_F(CryptoRequest, FetchGroupInfoDecodesThePublicKeyRecord) {
  auto info = FetchGroupInfo(s.url, "demo@zembrix.test", kGroup);
  ASSERT_TRUE(info) << info.error().message();
  auto req = only();
  EXPECT_EQ(req.path, "/get/users/demo@zembrix.test/groups/" + kGroup);
  EXPECT_EQ(req.body, "{}");
  auto pub = s.service->world().groups[0].keys[0].key->publicRecord();
  EXPECT_EQ(info->GetVersion(), 4u);
  EXPECT_EQ(info->GetPublicKey(), pub.publicKey);
  EXPECT_EQ(info->GetPublicKeyProtocol(), 3u);
  EXPECT_EQ(info->GetVerifyKey(), pub.verifyKey);
  EXPECT_EQ(info->GetVerifyKeyProtocol(), 3u);
  EXPECT_TRUE(collection::DecodePublicKey(*info));  // usable as a key of the collection model

  // A record without a verify key gives empty bytes and protocol 0.
  ::collection::PublicUserKey partial;
  partial.set_key_version(2);
  partial.mutable_public_key()->set_protocol_version(1);
  partial.mutable_public_key()->set_key(std::string(32, 'k'));
  net::HttpServer fixture;
  fixture.Handle("PUT", "/get/users/{user}/groups/{group}", [&](const net::HttpRequest&) {
    return net::HttpResponse::Json(200, json{{"group_key", base64::encode(partial.SerializeAsString())}}.dump());
  });
  fixture.Handle("PUT", "/bad/get/users/{user}/groups/{group}", [](const net::HttpRequest&) {
    return net::HttpResponse::Json(200, R"({"group_key":"%%%"})");
  });
  ASSERT_TRUE(fixture.Start());
  info = FetchGroupInfo(fixture.base_url(), "demo@zembrix.test", kGroup);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->GetVersion(), 2u);
  EXPECT_EQ(info->GetPublicKey(), std::string(32, 'k'));
  EXPECT_EQ(info->GetPublicKeyProtocol(), 1u);
  EXPECT_EQ(info->GetVerifyKey(), "");
  EXPECT_EQ(info->GetVerifyKeyProtocol(), 0u);
  EXPECT_FALSE(FetchGroupInfo(fixture.base_url() + "/bad", "demo@zembrix.test", kGroup));
}

TEST_F(CryptoRequest, ProxiesAndTheCertificatePatch) {
  auto proxies = FetchProxies(s.url, "https://server.test/collection_ws", "demo@zembrix.test");
  ASSERT_TRUE(proxies) << proxies.error().message();
  EXPECT_EQ(only().body, R"({"url":"https://server.test/collection_ws"})");
  ASSERT_EQ(proxies->size(), 1u);
  EXPECT_EQ((*proxies)[0].HTTP, "http://proxy.test:3128");
  EXPECT_EQ((*proxies)[0].HTTPS, "http://proxy.test:3129");

  s.service->UpdateWorld([](World& w) { w.proxies.clear(); });
  proxies = FetchProxies(s.url, "https://server.test/", "demo@zembrix.test");
  ASSERT_TRUE(proxies);
  EXPECT_TRUE(proxies->empty());
  only();

  auto patch = FetchCertifiPatchLocation(s.url, "demo@zembrix.test");
  ASSERT_TRUE(patch) << patch.error().message();
  EXPECT_EQ(*patch, "/etc/zembrix/ca-bundle.pem");
  EXPECT_EQ(only().body, "{}");
}

TEST_F(CryptoRequest, FetchContentAsksForOneRawContent) {
  auto content = FetchContent(s.url, "srv-1", "ref-1", "demo@zembrix.test");
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, "hello");
  auto req = only();
  EXPECT_EQ(req.path, "/mail/demo@zembrix.test/contents");
  EXPECT_EQ(req.body, R"({"server_id":"srv-1","content_ids":["ref-1"],"raw":true})");

  content = FetchContent(s.url, "srv-1", "ref-2", "demo@zembrix.test");
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "");

  s.service->SetFault("*", {cryptoservice::Fault::Kind::kError, 500, "boom"});
  ::testing::internal::CaptureStdout();
  content = FetchContent(s.url, "srv-1", "ref-1", "demo@zembrix.test");
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(content);
  EXPECT_EQ(printed, "HTTP 500 Internal Server Error: boom\n");
}

TEST_F(CryptoRequest, ErrorsOfTheServiceArePassedOn) {
  s.service->SetFault("*", {cryptoservice::Fault::Kind::kError, 500, "boom"});
  EXPECT_EQ(ListLocalUsers(s.url).error().message(), "HTTP 500 Internal Server Error: boom");
  EXPECT_EQ(FetchAdminID(s.url, "demo@zembrix.test").error().message(), "HTTP 500 Internal Server Error: boom");
  s.service->SetFault("*", {cryptoservice::Fault::Kind::kEmptyBody});
  EXPECT_EQ(FetchCertifiPatchLocation(s.url, "").error().message(), "EOF");
  s.service->ClearFaults();
  s.service->SetFault("/get/account/list/local", {cryptoservice::Fault::Kind::kError, 200, R"({"users":[{"user_id":5}]})"});
  auto users = ListLocalUsers(s.url);
  ASSERT_FALSE(users);
  EXPECT_TRUE(users.error().message().starts_with("decode answer: ")) << users.error().message();
}

}  // namespace
}  // namespace zx::cryptorequest
