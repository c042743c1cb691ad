#include "drive/filesync_daemon/testutil/test_keys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/csclient/test_config.hpp"
#include "standins/collection_server/backend_server.hpp"

namespace zx::testutil {
namespace {

struct Backend {
  csclient::testing::TestConfig config;
  std::unique_ptr<collserver::BackendServer> server;
  std::shared_ptr<csclient::BackendHTTPClientI> client;

  explicit Backend(bool testRoutes) {
    collserver::BackendOptions options;
    options.testRoutes = testRoutes;
    auto started = collserver::BackendServer::Start(std::make_shared<collserver::KeyDirectory>(), options);
    EXPECT_TRUE(started) << started.error().message();
    server = std::move(*started);
    config.backend = server->URL();
    auto maker = csclient::backendHTTPClient::ForTestUsers(config, util::Mode{"test"});
    EXPECT_TRUE(maker) << maker.error().message();
    client = std::move(*maker);
  }
};

TEST(TestUsersKeysSource, KnowsTheUsersItCreatedUnderAnyLetterCase) {
  Backend backend(true);
  TestUsersKeysSource uks("someTestSource", backend.client);
  EXPECT_EQ(uks.Source(), "someTestSource");
  EXPECT_TRUE(uks.GetAvailableUsers().empty());

  auto made = uks.NewTestUser();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_TRUE(utf8::ToLower(made->Email).ends_with("@" + std::string(util::kTestUserIDMailDomain)))
      << made->Email;
  EXPECT_EQ(made->Name.size(), 5u);
  EXPECT_EQ(made->DriveRootDir, "");

  auto users = uks.GetAvailableUsers();
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0].UserID, made->Email);
  EXPECT_EQ(users[0].DisplayName, made->Name);

  const std::string upper = [&] {
    std::string s = made->Email;
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }();
  auto key = uks.GetUserKey(upper, "anyone");
  ASSERT_NE(key, nullptr);
  EXPECT_EQ(uks.GetDecryptKey(made->Email, "anyone", collection::ID{}), key);
  auto device = uks.GetUserDeviceKey(utf8::ToLower(made->Email));
  ASSERT_TRUE(device);
  EXPECT_EQ((*device)->GetDeviceID(), users[0].Device.DeviceID);
  EXPECT_EQ(uks.RemoteDeviceKey(upper, "ignored"), *device);

  EXPECT_EQ(uks.GetUserKey("stranger@x.test", ""), nullptr);
  EXPECT_EQ(uks.GetDecryptKey("stranger@x.test", "", collection::ID{}), nullptr);
  EXPECT_EQ(uks.RemoteDeviceKey("stranger@x.test", ""), nullptr);
  auto none = uks.GetUserDeviceKey("stranger@x.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "have not added this dummy user");
}

TEST(TestUsersKeysSource, ABackendFailureStoresNothing) {
  Backend backend(false);  // a deployment without the account routes
  TestUsersKeysSource uks("x", backend.client);
  auto made = uks.NewTestUser();
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is(csclient::errRequest)) << made.error().message();
  EXPECT_TRUE(uks.GetAvailableUsers().empty());
}

TEST(TestUsersKeysSource, CreationAndDiscoveryMeetSafely) {
  Backend backend(true);
  TestUsersKeysSource uks("x", backend.client);
  std::atomic<bool> done{false};
  std::thread discovery([&] {
    while (!done) {
      for (const auto& u : uks.GetAvailableUsers()) EXPECT_NE(uks.GetUserKey(u.UserID, ""), nullptr);
    }
  });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(uks.NewTestUser());
  done = true;
  discovery.join();
  EXPECT_EQ(uks.GetAvailableUsers().size(), 3u);
}

}  // namespace
}  // namespace zx::testutil
