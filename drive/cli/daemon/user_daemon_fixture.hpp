#pragma once

// For the daemon's route tests: a user brought up by the real user store against the
// crypto-service and collection-server stand-ins, served by an in-process daemon on a free
// loopback port, with form requests and "/subscribe_all" subscribers as the provider and the
// web application would send them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/net/test_conn.hpp"
#include "common/net/websocket.hpp"
#include "drive/cli/daemon/server.hpp"
#include "drive/cli/daemon/subscribe_all.hpp"
#include "drive/cli/daemon/test_support.hpp"
#include "drive/cli/daemon/user_store.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"
#include "proto/async_job.pb.h"

namespace zx::daemon::testing {

class UserDaemon : public webfetch::testing::BroughtUpUser {
 protected:
  using Response = net::testing::Conn::Response;
  using Fields = std::vector<std::pair<std::string, std::string>>;

  void SetUp() override {
    BroughtUpUser::SetUp();
    if (HasFatalFailure()) return;
    server = serve(*config, ServeUserStore(store));
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    if (localSync) localSync->Stop();
    localSync.reset();
    if (server) server->Stop();
    server.reset();
    BroughtUpUser::TearDown();
  }

  // A configuration of the fixture's settings, but for local sync.
  std::unique_ptr<util::Config> configWith(bool localSync) {
    auto f = fields;
    f.localSync = localSync;
    auto modules = std::make_unique<util::ModuleConfigMap>();
    util::FillModuleConfigMap(*modules, util::ProdModulesConfig());
    return std::make_unique<util::Config>(std::move(f), std::move(modules));
  }
  // A second daemon on the fixture's users whose configuration has local sync on.
  void serveLocalSync() {
    localSyncConfig = configWith(true);
    localSync = serve(*localSyncConfig, ServeUserStore(store));
    ASSERT_TRUE(localSync);
  }
  // Another daemon on a free port beside the fixture's, with its own configuration and users.
  std::unique_ptr<Server> serve(util::Config& cfg, std::shared_ptr<UserStoreI> users) {
    cfg.SetDaemonAddress("127.0.0.1:0");
    auto started = Server::Start(cfg, std::make_unique<DaemonEnv>(cfg, std::move(users), uks), pipe);
    EXPECT_TRUE(started) << started.error().message();
    return started ? std::move(*started) : nullptr;
  }

  using Files = std::vector<std::tuple<std::string, std::string, std::string>>;
  // A PUT whose fields travel as a multipart body; `files` are (field, file name, content).
  Response put(const std::string& path, const Fields& fields, const Files& files = {}) {
    return putTo(*server, path, fields, files);
  }
  Response putTo(Server& to, const std::string& path, const Fields& fields, const Files& files = {}) {
    const std::string boundary = "zx-test-boundary";
    std::string body;
    for (const auto& [k, v] : fields)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    for (const auto& [k, name, content] : files)
      body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"; filename=\"" + name +
              "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    body += "--" + boundary + "--\r\n";
    return net::testing::Conn(to.Port())
        .send(boost::beast::http::verb::put, path, body,
              {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  }

  // A subscriber of the events, as the provider of the user subscribes.
  std::unique_ptr<net::WsConnection> subscribe(const std::string& events, const std::string& userID = kUserID) {
    const std::size_t before = server->Subscribers().size();
    net::WsDialOptions options;
    options.headers = {{"Origin", config->LocalWebAddress()}, {"x-user-id", userID}, {"x-events", events}};
    auto c = net::ws_dial(fmt::format("ws://127.0.0.1:{}/subscribe_all", server->Port()), options);
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    EXPECT_TRUE(zx::testing::WaitFor([&] { return server->Subscribers().size() > before; }));
    return std::move(*c);
  }
  // The next notification that matches, skipping the others.
  template <typename Match>
  std::optional<::filesync_daemon::Notification> awaitNotification(net::WsConnection& c, Match match) {
    while (true) {
      auto m = c.read_message();
      if (!m) {
        ADD_FAILURE() << m.error().message();
        return std::nullopt;
      }
      ::filesync_daemon::Notification n;
      if (n.ParseFromString(m->data) && match(n)) return n;
    }
  }

  // The next share job's outcome: its first notification that is neither queued nor running.
  std::optional<::filesync_daemon::Notification> awaitShareOutcome(net::WsConnection& sub) {
    using ::filesync_daemon::AsyncJob;
    return awaitNotification(sub, [](const ::filesync_daemon::Notification& n) {
      return n.type() == ::filesync_daemon::Notification::ASYNCJOB && n.async_jobs_size() > 0 &&
             n.async_jobs(0).job_type() == AsyncJob::SHARE && n.async_jobs(0).status() != AsyncJob::IN_PROGRESS &&
             n.async_jobs(0).status() != AsyncJob::QUEUED;
    });
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<util::Config> localSyncConfig;
  std::unique_ptr<Server> localSync;
};

}  // namespace zx::daemon::testing
