#pragma once

// The provider's loopback interface serving the demo user of the provider's world, for tests
// that talk to it over real HTTP.

#include <stdlib.h>

#include <tuple>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/net/test_conn.hpp"
#include "common/url/url.hpp"
#include "provider/drive_interface/callback/hydrate.hpp"
#include "provider/shell_extension_interface/httpserver/server.hpp"
#include "provider/telemetry/collector.hpp"
#include "standins/collection_server/entries_handlers.hpp"
#include "tests/provider/world.hpp"

namespace zx::skyfold::testing {

struct ServerReply {
  int status = 0;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

// The provider's loopback interface on a free port, serving `user` among `users`; empty, with
// a test failure, when it does not start.
inline std::unique_ptr<httpserver::Server> serveTheUser(usercontext::UserContextMap& users,
                                                        const std::shared_ptr<usercontext::UserContext>& user) {
  users.Store(user->UserInfo->UserID, user);
  ::setenv("SKYFOLD_PORT", "0", 1);
  auto running = httpserver::RunHTTPServer("dev", users);
  ::unsetenv("SKYFOLD_PORT");
  EXPECT_TRUE(running) << running.error().message();
  if (!running) return nullptr;
  EXPECT_NE((*running)->Port(), 0);
  return std::move(*running);
}

// A URL-encoded PUT, as the shell extension sends them.
inline ServerReply putForm(std::uint16_t port, const std::string& route,
                           const std::vector<std::pair<std::string, std::string>>& form,
                           net::testing::Conn::Fields fields = {}) {
  std::string body;
  for (const auto& [k, v] : form) body += (body.empty() ? "" : "&") + k + "=" + url::query_escape(v);
  fields.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  net::testing::Conn conn(port);
  auto res = conn.send(boost::beast::http::verb::put, route, body, fields);
  return {static_cast<int>(res.result_int()), res.body()};
}

class HttpServerInTheWorld : public ProviderWorld {
 protected:
  void SetUp() override {
    ProviderWorld::SetUp();
    if (HasFatalFailure()) return;
    user->Telemetry = telemetry::NewCollector(true);
    user->SetConnectionKey(connectionKey);
    server = serveTheUser(users, user);
    ASSERT_TRUE(server);
  }

  void TearDown() override {
    if (server) server->Shutdown();
    server.reset();
    users.Delete(kDemoUser);
    ProviderWorld::TearDown();
  }

  ServerReply put(const std::string& route, const std::vector<std::pair<std::string, std::string>>& form,
            net::testing::Conn::Fields fields = {}) const {
    return putForm(server->Port(), route, form, std::move(fields));
  }
  ServerReply putPath(const std::string& route, const std::string& target, bool withUser = false) const {
    if (withUser) return put(route, {{"path", target}, {"user_id", kDemoUser}});
    return put(route, {{"path", target}});
  }

  ServerReply get(const std::string& target, net::testing::Conn::Fields fields = {}) const {
    net::testing::Conn conn(server->Port());
    auto res = conn.send(boost::beast::http::verb::get, target, {}, std::move(fields));
    return {static_cast<int>(res.result_int()), res.body()};
  }

  // The file's data filled from the daemon as the pin rules would.
  void hydrate(const std::string& name, const cldapi::EntryInfoRequest& e, std::int64_t size) {
    auto job = callback::NewOutOfBandHydrateJob(*user, path(name), e, size, "pin-abcdef");
    ASSERT_TRUE(callback::hydrateOutOfBand(job, *user));
  }

  std::int64_t onDisk(const std::string& name) const {
    auto info = putPath("/placeholder/standard_info", path(name));
    EXPECT_EQ(info.status, 200) << info.body;
    return info.status == 200 ? info.json()["on_disk_data_size"].get<std::int64_t>() : -1;
  }

  // The collection-server stand-in, which the loopback server's name hides here.
  collserver::StandIn& standIn() const { return *ProviderWorld::server; }
  // The file locked on the server as another user's device would lock it.
  bool lockAs(const cldapi::EntryInfoRequest& file, const std::string& userID) const {
    return standIn().Entries().LockAs(std::string(file.Info.CollUUID.begin(), file.Info.CollUUID.end()),
                                      std::string(file.Info.EntryUUID.begin(), file.Info.EntryUUID.end()), userID,
                                      userID + "-device", 7200);
  }

  // The demo user's own collection beside the default one, with its root folder.
  std::pair<uuid::Bytes, uuid::Bytes> secondCollection(const std::string& name) const {
    auto made = drivehttp::CallHTTPEndByte(Context(), {{"uid", kDemoUser}, {"name", name}}, daemonAddr(),
                                           "/collection/create");
    EXPECT_TRUE(made) << made.error().message();
    if (!made) return {};
    const auto created = nlohmann::json::parse(*made);
    return {*drivetype::Base64URLIDToID(created["id"].get<std::string>()),
            *drivetype::Base64URLIDToID(created["rootid"].get<std::string>())};
  }
  // A placeholder of a file uploaded to a collection of the demo user's own, whose locks the
  // daemon keeps (those of the default collection stay local).
  std::tuple<uuid::Bytes, uuid::Bytes, cldapi::EntryInfoRequest> fileOfAnotherCollection(const std::string& name,
                                                                                       const std::string& content) {
    const auto [collID, rootID] = secondCollection("Projects");
    auto e = fileEntry();
    e.Info.CollUUID = collID;
    e.Info.ParentUUID = e.Info.MaintainerUUID = e.Info.RootDirUUID = rootID;
    uploadAs(kDemoUser, path(name), e, content);
    EXPECT_TRUE(platform::fs::Remove(path(name)));
    placeholderOf(name, e, static_cast<std::int64_t>(content.size()));
    return {collID, rootID, e};
  }
  usercontext::UserContextMap users;
  std::unique_ptr<httpserver::Server> server;
};

}  // namespace zx::skyfold::testing
