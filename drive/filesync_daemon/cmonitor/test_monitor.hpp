#pragma once

// The monitor's tests: one user against the stand-in over loopback with real keys. The monitor
// gets two clients of its own (devices "ws" and "gws"); a third client of the user ("changer")
// makes the changes. The user root is C:\r on a temporary volume; back-offs run on a manual
// clock.

#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "drive/filesync_daemon/cmonitor/cmonitor.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "platform/fs/testing.hpp"
#include "proto/collections.pb.h"

namespace zx::cmonitor::testing {

namespace pb = ::collection;
using csclient::Client;

inline const std::string kAlice = "alice@example.test";
inline const std::string kUserRoot = R"(C:\r)";
inline const std::string kTempDir = R"(C:\tmp)";

// Names of the process's threads that the monitor started.
inline std::vector<std::string> monitorThreads() {
  std::vector<std::string> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("cmon-")) out.push_back(name);
  }
  return out;
}

class MonitorFixture : public csclient::testing::StandInWithEntries {
 protected:
  void SetUp() override {
    StandInWithEntries::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(volumes.N("tmp"));
    logs = csclient::testing::LogCapture::Install();
    level = logging::StandardLogger().GetLevel();
    logging::StandardLogger().SetLevel(logging::Level::Debug);
    changer = connectDevice("changer");
    ASSERT_TRUE(changer);
    auto d = changer->FetchDefaultCollection();
    ASSERT_TRUE(d.has_value()) << d.error().message();
    defaultColl = *d;
  }
  void TearDown() override {
    if (monitor) monitor->Stop();
    if (logs) logs->Uninstall();
    logging::StandardLogger().SetLevel(level);
    StandInWithEntries::TearDown();
  }

  std::string deviceID(const std::string& name) const {
    static const std::vector<std::string> names{"changer", "ws", "gws"};
    auto at = std::find(names.begin(), names.end(), name) - names.begin();
    return fmt::format("6f1c2a3b-0000-4000-8000-0000000a{:04d}", at);
  }

  // A client of the user on a device of its own, so that its connection can be told apart.
  std::shared_ptr<Client> connectDevice(const std::string& name) {
    const auto& u = user(kAlice);
    auto device = std::make_shared<csclient::testing::TestKey>(static_cast<char>('m' + name.size()), 1);
    server->Keys().AddDeviceKey(kAlice, deviceID(name), 1, {1, device->VerifyBytes()});
    auto c = csclient::NewWS(config, kAlice, u.key, std::make_shared<csclient::DeviceKey>(device, deviceID(name)));
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return nullptr;
    clients.push_back(*c);
    return *c;
  }

  // With holdConnectSignal, the signal the user connection queued when it was made is taken
  // away first; the test gives it back with ws->NotifyReconnect().
  void start(const ID& adminGroupID = {}, bool holdConnectSignal = false) {
    ws = connectDevice("ws");
    gws = connectDevice("gws");
    ASSERT_TRUE(ws && gws);
    if (holdConnectSignal) ws->DrainConnects();
    monitor = NewCollectionsMonitor(Context::background(clock), kUserRoot, kTempDir, defaultColl, ws, gws,
                                    adminGroupID);
  }

  // Waits (a few seconds at most) until the condition holds.
  bool eventually(const std::function<bool()>& pred) { return server->WaitFor(pred, std::chrono::seconds(10)); }

  // The open connection of a device; 0 while it has none the server knows of.
  std::uint64_t session(const std::string& device) const {
    auto s = server->SessionsOf(kAlice, deviceID(device));
    return s.empty() ? 0 : s.back();
  }
  std::uint64_t awaitSession(const std::string& device) {
    std::uint64_t found = 0;
    eventually([&] { return (found = session(device)) != 0; });
    return found;
  }

  // After a dropped connection: the device's new connection, once it has sent a request.
  std::uint64_t awaitReconnect(const std::string& device, std::uint64_t old) {
    std::uint64_t found = 0;
    eventually([&] { return (found = session(device)) != 0 && found != old; });
    return found;
  }

  // The PERMISSIONS requests of a device that ask for every linked collection's keys.
  std::size_t keyRefreshesOf(const std::string& device) const {
    std::size_t n = 0;
    for (const auto& [env, req] : sentEnvelopes(pb::PERMISSIONS))
      if (env.device_id() == deviceID(device) && !req.has_collection_id()) {
        EXPECT_TRUE(req.linked_collections_only());
        ++n;
      }
    return n;
  }

  std::vector<collserver::CollectionStore::AckSeen> acksOn(std::uint64_t session) const {
    std::vector<collserver::CollectionStore::AckSeen> out;
    for (auto& a : store->AcksReceived())
      if (a.session == session) out.push_back(a);
    return out;
  }
  bool ackedOn(std::uint64_t session, std::uint64_t seq) const {
    for (const auto& a : acksOn(session))
      if (a.seq == seq) return true;
    return false;
  }

  bool push(std::uint64_t session, pb::FSMessage_Notification_Event event, std::optional<std::uint64_t> seq,
            std::optional<std::string> topic = std::nullopt) {
    pb::FSMessage_Notification n;
    n.set_event(event);
    if (seq) n.set_seq(*seq);
    if (topic) n.set_topic(*topic);
    return server->PushNotificationTo(session, n);
  }
  // Pushes a notification and waits until the connection has acknowledged it, by which time the
  // monitor has handled everything pushed before it.
  void pushAndAwaitAck(const std::string& device, pb::FSMessage_Notification_Event event, std::uint64_t seq) {
    auto s = awaitSession(device);
    ASSERT_TRUE(push(s, event, seq));
    ASSERT_TRUE(eventually([&] { return ackedOn(s, seq); })) << "no ack of " << seq;
  }

  // A collection of the user made by the changer, linked into the default collection's root.
  ID linkedCollection(std::uint64_t protocol, const std::string& linkName) {
    auto init = collection::NewInitCollection(*changer->GetUserKey(), linkName + " collection", protocol, kAlice);
    EXPECT_TRUE(init.has_value());
    ID id = (*init)->GetID();
    if (protocol == 1) {
      auto made = changer->CreateCollection(**init);
      EXPECT_TRUE(made.has_value()) << made.error().message();
    } else {
      auto made = changer->CreateCollectionV2(**init);
      EXPECT_TRUE(made.has_value()) << made.error().message();
    }
    const auto& root = *defaultColl->RootDirInfo;
    auto linked = changer->CreateLink(defaultColl->ID, id, *defaultColl->Keys, root.ID, root.Version, root.Key,
                                      linkName, csclient::testing::NewTestID(), csclient::testing::NewTestVer());
    EXPECT_TRUE(linked.has_value()) << linked.error().message();
    return id;
  }

  CollectionPtr tracked(const ID& id) const {
    auto all = monitor->Collections();
    auto it = all.find(id);
    return it == all.end() ? nullptr : it->second;
  }
  // Pushes PERMISSIONS to the user connection and waits until the collection is tracked.
  CollectionPtr awaitTracked(const ID& id, std::uint64_t seq) {
    pushAndAwaitAck("ws", pb::FSMessage_Notification::PERMISSIONS, seq);
    CollectionPtr found;
    eventually([&] { return (found = tracked(id)) != nullptr; });
    return found;
  }

  // Steps a retry through its sleeps on the manual clock: after request `base + i + 1` of the
  // method failed, the retry sleeps exactly sleeps[i] seconds before sending the next one.
  void expectRetrySleeps(int method, std::size_t base, const std::vector<int>& sleeps) {
    for (std::size_t i = 0; i < sleeps.size(); ++i) {
      const std::size_t sent = base + i + 1;
      ASSERT_TRUE(eventually([&] { return server->Received(method) == sent && clock.pending_timers() == 1; }))
          << "sleep " << i;
      clock.advance(std::chrono::seconds(sleeps[i]) - std::chrono::milliseconds(1));
      EXPECT_EQ(server->Received(method), sent) << "woke before " << sleeps[i] << " s";
      clock.advance(std::chrono::milliseconds(1));
    }
  }

  // The records with this message.
  std::size_t logged(std::string_view message) const { return logs->Messages(message).size(); }

  logging::Level level = logging::Level::Info;
  ManualClock clock;
  platform::fs::testing::TempVolumes volumes;
  std::shared_ptr<csclient::testing::LogCapture> logs;
  std::shared_ptr<Client> changer, ws, gws;
  std::shared_ptr<collection::CollectionV1> defaultColl;
  std::unique_ptr<CollectionsMonitor> monitor;
};

}  // namespace zx::cmonitor::testing
