#include "drive/filesync_daemon/csclient/client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/net/test_connect_proxy.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/csclient/connection.hpp"
#include "drive/filesync_daemon/csclient/test_keys.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/server.hpp"
#include "standins/crypto_service/service.hpp"
#include "standins/crypto_service/world.hpp"

namespace zx::csclient {
namespace client_test {

using ::collection::FSMessage;
using ::collection::FSRequest;
using collserver::CollectionServer;
using collserver::KeyDirectory;
using collserver::RequestContext;
using testing::TestKey;
using namespace std::chrono_literals;

const std::string kUser = "alice@example.test";
const std::string kDevice = "6f1c2a3b-0000-4000-8000-00000000d001";

using Modules = testing::TestModules;
using testing::TestConfig;

FSRequest request(::collection::FSMethod method, std::string collection = std::string(16, 'c')) {
  FSRequest r;
  r.set_method(method);
  r.set_api_version(21);
  r.set_collection_id(std::move(collection));
  return r;
}

// An answer that echoes the collection id, so each caller can tell its own answer.
FSMessage echo(const RequestContext& ctx) {
  FSMessage m;
  m.set_default_collection_id(ctx.request.collection_id());
  return m;
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    KeyDirectory dir;
    dir.AddUserKey(kUser, 1, {1, user->VerifyBytes()});
    dir.AddDeviceKey(kUser, kDevice, 1, {1, device->VerifyBytes()});
    auto s = CollectionServer::Start(std::move(dir));
    ASSERT_TRUE(s.has_value()) << s.error().message();
    server = std::move(*s);
    for (auto m : {::collection::DEFAULT_COLLECTION_ID, ::collection::FETCH_DIR, ::collection::PERMISSIONS}) {
      server->Handle(m, [this](const RequestContext& ctx) {
        ++served;
        return echo(ctx);
      });
    }
    server->Handle(::collection::ACK, [this](const RequestContext& ctx) {
      std::lock_guard lock(mu);
      acks.push_back(ctx.request.ack());
      return FSMessage();
    });
    crypto = std::make_unique<cryptoservice::CryptoService>(cryptoservice::World{});
    ASSERT_TRUE(crypto->Start());
    config.ws = server->URL();
    config.crypto = crypto->base_url();
  }
  void TearDown() override {
    clients.clear();
    server->Stop();
    crypto->Stop();
  }

  std::shared_ptr<Client> connect(std::vector<WSOption> options = {}, std::shared_ptr<TestKey> userKey = nullptr,
                                  bool withDevice = true) {
    options.push_back(WithNotifyDisconnect([this] { ++disconnects; }));
    auto c = NewWS(config, kUser, userKey ? userKey : user,
                   std::make_shared<DeviceKey>(device, withDevice ? kDevice : ""), options);
    EXPECT_TRUE(c.has_value()) << c.error().message();
    if (!c) return nullptr;
    clients.push_back(*c);
    return *c;
  }

  std::size_t frames() const { return server->Frames().size(); }
  std::size_t cryptoCalls(const std::string& route) const {
    std::size_t n = 0;
    for (const auto& r : crypto->Requests()) n += r.route == route && r.method == "PUT";
    return n;
  }

  ManualClock clock;  // outlives every client, which may wait on it until it stops
  std::shared_ptr<TestKey> user = std::make_shared<TestKey>('u', 1);
  std::shared_ptr<TestKey> device = std::make_shared<TestKey>('d', 1);
  std::unique_ptr<CollectionServer> server;
  std::unique_ptr<cryptoservice::CryptoService> crypto;
  TestConfig config;
  std::vector<std::shared_ptr<Client>> clients;
  std::atomic<int> served{0};
  std::atomic<int> disconnects{0};
  std::mutex mu;
  std::vector<::collection::FSRequest_Ack> acks;
};

TEST_F(Engine, SignedRequestsAreVerifiedAndAnswered) {
  for (bool withDevice : {true, false}) {
    auto c = connect({}, nullptr, withDevice);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->GetAPIVersion(), withDevice ? 21u : 3u);
    FSRequest req = request(::collection::DEFAULT_COLLECTION_ID, std::string(16, withDevice ? 'D' : 'P'));
    req.set_api_version(c->GetAPIVersion());  // as every request builder does
    auto answer = c->CallAndCheckStatus(req, {});
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->default_collection_id(), req.collection_id());
    EXPECT_EQ(answer->request_id().size(), 16u);
    ::collection::FSEnvelope sent;
    ASSERT_TRUE(sent.ParseFromString(server->Frames().back()));
    EXPECT_EQ(sent.request_id(), answer->request_id());
    EXPECT_EQ(sent.has_device_id(), withDevice);
    EXPECT_FALSE(req.has_id());  // the caller's request is never changed
  }
  EXPECT_EQ(served.load(), 2);
}

TEST_F(Engine, KeysFromTheCryptoServiceWorldFileVerify) {
  auto made = cryptoservice::MakeUser({.userID = "bob@example.test"});
  ASSERT_TRUE(made.has_value()) << made.error().message();
  cryptoservice::World world;
  world.users.push_back(*made);
  std::string path = ::testing::TempDir() + "/csclient_world.json";
  ASSERT_TRUE(cryptoservice::SaveWorld(world, path));
  auto dir = KeyDirectory::FromWorldFile(path);
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  auto s = CollectionServer::Start(std::move(*dir));
  ASSERT_TRUE(s.has_value());
  (*s)->Handle(::collection::DEFAULT_COLLECTION_ID, echo);

  // The service's own keys, signing locally as the service would.
  struct HeldUser final : PrivateKeyI {
    std::shared_ptr<const cryptoservice::HeldUserKey> k;
    Result<KeySignature> Sign(std::string_view m) const override {
      auto sig = k->sign(m);
      if (!sig) return fail(sig.error());
      return KeySignature{*sig, k->version()};
    }
    std::uint64_t Version() const override { return k->version(); }
    Result<std::string> Encode() const override { return fail("held key"); }
    std::shared_ptr<const collection::PublicKeyI> Public() const override { return nullptr; }
    Result<std::string> Unwrap(std::string_view, std::uint64_t) const override { return fail("held key"); }
  };
  struct HeldDevice final : PrivateKeyI {
    std::shared_ptr<const cryptoservice::HeldDeviceKey> k;
    Result<KeySignature> Sign(std::string_view m) const override { return KeySignature{k->sign(m), k->version()}; }
    std::uint64_t Version() const override { return k->version(); }
    Result<std::string> Encode() const override { return fail("held key"); }
    std::shared_ptr<const collection::PublicKeyI> Public() const override { return nullptr; }
    Result<std::string> Unwrap(std::string_view, std::uint64_t) const override { return fail("held key"); }
  };
  auto userKey = std::make_shared<HeldUser>();
  userKey->k = made->keys.back().key;
  auto deviceKey = std::make_shared<HeldDevice>();
  deviceKey->k = made->devices.front().keys.back().key;

  TestConfig cfg = config;
  cfg.ws = (*s)->URL();
  auto c = NewWS(cfg, made->userID, userKey, std::make_shared<DeviceKey>(deviceKey, made->devices.front().deviceID));
  ASSERT_TRUE(c.has_value());
  auto answer = (*c)->CallAndCheckStatus(request(::collection::DEFAULT_COLLECTION_ID), {});
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
  (*c)->Stop();
  (*s)->Stop();
}

TEST_F(Engine, BadSignatureIsRefusedAfterOneKeyRefresh) {
  auto c = connect({}, std::make_shared<TestKey>('x', 1));
  ASSERT_TRUE(c);
  auto answer = c->CallAndCheckStatus(request(::collection::DEFAULT_COLLECTION_ID), {});
  ASSERT_FALSE(answer.has_value());
  ::collection::FSEnvelope last;
  ASSERT_TRUE(last.ParseFromString(server->Frames().back()));
  EXPECT_EQ(answer.error().message(),
            fmt::format("requestID={}, errMsg=user signature does not verify: "
                        "(method=DEFAULT_COLLECTION_ID, err=UNAUTHORIZED)",
                        collection::ToID(last.request_id()).UUID()));
  EXPECT_TRUE(collection::IsRequestFailure(answer.error(), ::collection::DEFAULT_COLLECTION_ID,
                                           ::collection::UNAUTHORIZED));
  EXPECT_EQ(frames(), 2u);  // signed again after the refresh, and no more
  EXPECT_EQ(cryptoCalls("/get/users/{user}/localusers"), 1u);
  EXPECT_EQ(served.load(), 0);
}

TEST_F(Engine, AuthorisationFailuresRefreshTheCryptoService) {
  struct Case {
    const char* name;
    int status;
    bool cryptoFails;
    int wantStatus;
    std::size_t wantFrames;
    const char* route;
  } cases[] = {
      {"expired user key, refresh works", ::collection::EXPIRED_USER_KEY, false, ::collection::OK, 2,
       "/get/users/{user}/localusers"},
      {"expired device key, refresh fails", ::collection::EXPIRED_DEVICE_KEY, true, ::collection::EXPIRED_DEVICE_KEY,
       1, "/get/users/{user}/localusers"},
      {"locked device", ::collection::LOCKED_DEVICE, false, ::collection::LOCKED_DEVICE, 1, "/refresh"},
      {"deleted user, refresh fails", ::collection::USER_DELETED, true, ::collection::USER_DELETED, 1, "/refresh"},
  };
  auto c = connect();
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    std::size_t before = frames();
    crypto->ClearRequests();
    crypto->ClearFaults();
    if (tc.cryptoFails) crypto->SetFault("*", {cryptoservice::Fault::Kind::kError, 500, "down"});
    server->ForceStatus(::collection::DEFAULT_COLLECTION_ID, tc.status, 1);
    FSMessage m = c->Call(request(::collection::DEFAULT_COLLECTION_ID), {});
    EXPECT_EQ(m.status(), tc.wantStatus) << tc.name;
    EXPECT_EQ(frames() - before, tc.wantFrames) << tc.name;
    EXPECT_EQ(cryptoCalls(tc.route), 1u) << tc.name;
  }
}

TEST_F(Engine, AnswersAreMatchedUnderConcurrencyAndOutOfOrder) {
  auto c = connect();
  ASSERT_TRUE(c);
  server->Withhold(::collection::FETCH_DIR);
  auto slow = std::async(std::launch::async, [&] { return c->Call(request(::collection::FETCH_DIR, std::string(16, 'S')), {}); });
  ASSERT_TRUE(server->WaitFor([&] { return server->Received(::collection::FETCH_DIR) == 1; }));
  EXPECT_EQ(c->WaitingForResponse(), 1);

  server->AnswerUnknownIDs(true);  // strays under ids nobody sent are dropped
  std::vector<std::future<std::pair<std::string, FSMessage>>> calls;
  for (int i = 0; i < 16; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      std::string coll = fmt::format("{:016d}", i);
      return std::pair{coll, c->Call(request(::collection::DEFAULT_COLLECTION_ID, coll), {})};
    }));
  }
  for (auto& f : calls) {
    auto [coll, m] = f.get();
    EXPECT_EQ(m.status(), ::collection::OK);
    EXPECT_EQ(m.default_collection_id(), coll);
  }
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  server->Release(::collection::FETCH_DIR);
  FSMessage m = slow.get();
  EXPECT_EQ(m.status(), ::collection::OK);
  EXPECT_EQ(m.default_collection_id(), std::string(16, 'S'));
  EXPECT_EQ(c->WaitingForResponse(), 0);
}

TEST_F(Engine, EnvelopesSharingOneRequestIdEachGetAnAnswer) {
  auto c = connect();
  ASSERT_TRUE(c);
  ID shared(std::array<std::uint8_t, 16>{0x42, 0x42});
  server->Withhold(::collection::DEFAULT_COLLECTION_ID);
  std::vector<std::future<FSMessage>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] {
      return c->Call(request(::collection::DEFAULT_COLLECTION_ID), {}, {WithRequestID(shared)});
    }));
  ASSERT_TRUE(server->WaitFor([&] { return server->Received(::collection::DEFAULT_COLLECTION_ID) == 3; }));
  server->Release(::collection::DEFAULT_COLLECTION_ID);
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    FSMessage m = f.get();
    EXPECT_EQ(m.status(), ::collection::OK);
    EXPECT_EQ(m.request_id(), shared.str());
  }
  EXPECT_EQ(frames(), 3u);
}

TEST_F(Engine, DroppedSocketReconnectsWithBackoffAndResends) {
  auto c = connect({WithClock(clock)});
  ASSERT_TRUE(c);
  c->DrainConnects();
  server->Withhold(::collection::FETCH_DIR);
  auto call = std::async(std::launch::async, [&] { return c->Call(request(::collection::FETCH_DIR), {}); });
  ASSERT_TRUE(server->WaitFor([&] { return server->Received(::collection::FETCH_DIR) == 1; }));
  clock.await_timers(2);  // the pinger and the answer wait
  server->RefuseUpgrades(503);
  server->DropConnections();

  // The first redial is at once; the call waits its retry pause, the upkeep its back-off.
  ASSERT_TRUE(server->WaitFor([&] { return server->UpgradeAttempts() == 2; }));
  ASSERT_TRUE(server->WaitFor([&] { return server->OpenConnections() == 0; }));
  server->Release(::collection::FETCH_DIR);  // the held answer has no socket left to go to
  EXPECT_TRUE(server->WaitFor([&] { return disconnects.load() == 1; }));
  // Back-off waits 2 s, then 4 s: dials happen at t = 2 and t = 6 while the call retries each second.
  const std::size_t want[] = {2, 3, 3, 3, 4};  // dials seen once t = 1 .. 5 s
  for (int t = 1; t <= 5; ++t) {
    clock.await_timers(2);
    clock.advance(1s);
    if (t == 5) break;
    ASSERT_TRUE(server->WaitFor([&] { return server->UpgradeAttempts() == want[t - 1]; })) << "t=" << t;
  }
  server->RefuseUpgrades(0);
  ASSERT_TRUE(server->WaitFor([&] { return server->UpgradeAttempts() == 3; }));
  clock.await_timers(2);
  clock.advance(1s);  // t = 6: the back-off ends and the dial succeeds
  ASSERT_TRUE(server->WaitFor([&] { return server->OpenConnections() == 1; }));
  ASSERT_TRUE(server->WaitFor([&] { return c->ConnectCh().size() == 1; }));
  // The call's attempt at t = 6 may have met either connection; at the latest the one at t = 7
  // goes out on the new one.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(server->WaitFor([&] {
      return call.wait_for(0s) == std::future_status::ready || clock.pending_timers() == 2;
    }));
    if (call.wait_for(0s) == std::future_status::ready) break;
    clock.advance(1s);
  }
  FSMessage m = call.get();
  EXPECT_EQ(m.status(), ::collection::OK);
  EXPECT_EQ(server->Received(::collection::FETCH_DIR), 2u);
  EXPECT_EQ(server->UpgradeAttempts(), 4u);
  EXPECT_EQ(disconnects.load(), 1);
}

TEST_F(Engine, WakeCutsTheReconnectWaitButNotTheBackoff) {
  auto c = connect({WithClock(clock)});
  ASSERT_TRUE(c);
  // The dial returns once upgraded, which can be before the server lists the connection; a
  // drop before then would close nothing.
  ASSERT_TRUE(server->WaitFor([&] { return server->OpenConnections() == 1; }));
  server->RefuseUpgrades(503);
  server->DropConnections();
  ASSERT_TRUE(server->WaitFor([&] { return server->UpgradeAttempts() == 2; }));
  clock.await_timers(1);  // the 2 s wait
  c->WakeWS();
  ASSERT_TRUE(server->WaitFor([&] { return server->UpgradeAttempts() == 3; }));
  clock.await_timers(1);  // the next wait is 4 s, not 2 s again
  clock.advance(2s);
  EXPECT_FALSE(server->WaitFor([&] { return server->UpgradeAttempts() == 4; }, 100ms));
  clock.advance(2s);
  EXPECT_TRUE(server->WaitFor([&] { return server->UpgradeAttempts() == 4; }));
  // Stop during a wait returns without the clock moving.
  clock.await_timers(1);
  c->Stop();
  EXPECT_TRUE(c->Stopped());
}

// A connection of the real dialler whose first writes fail where the network thread would
// report them, before anything reaches the server.
struct FailingWrites final : connectionI {
  std::shared_ptr<connectionI> inner;
  std::atomic<int>* toFail;
  Status Close(const std::string& trace) override { return inner->Close(trace); }
  Result<WsRead> ReadMessage() override { return inner->ReadMessage(); }
  Status SetReadDeadline(Clock::time_point t) override { return inner->SetReadDeadline(t); }
  Status WriteMessage(int type, std::string_view data) override { return inner->WriteMessage(type, data); }
  void WriteAsync(int type, std::string_view data, std::shared_ptr<const void> keep,
                  std::function<void(Status)> done) override {
    if (toFail->fetch_sub(1) > 0) {
      done(fail("broken pipe"));
      return;
    }
    inner->WriteAsync(type, data, std::move(keep), std::move(done));
  }
  Error ReadEach(const std::function<void()>& beforeRead, const std::function<Status(WsRead)>& each) override {
    return inner->ReadEach(beforeRead, each);
  }
};
struct FailingWritesConnecter final : connecterI {
  std::unique_ptr<connecterI> inner;
  std::atomic<int>* toFail;
  Result<std::shared_ptr<connectionI>> connect() override {
    auto c = inner->connect();
    if (!c) return c;
    auto w = std::make_shared<FailingWrites>();
    w->inner = std::move(*c);
    w->toFail = toFail;
    return std::shared_ptr<connectionI>(std::move(w));
  }
};

// The sender does not wait for its write on its own: a write that fails still ends the wait at
// once (not after the answer's limit), and the request goes out again after the retry pause.
TEST_F(Engine, AFailedWriteEndsTheWaitAtOnceAndTheRequestIsSentAgainAfterThePause) {
  std::atomic<int> toFail{2};
  auto c = connect({WithClock(clock), [&](WSSettings& s) {
                      s.wrapConnecter = [&](std::unique_ptr<connecterI> inner) -> std::unique_ptr<connecterI> {
                        auto w = std::make_unique<FailingWritesConnecter>();
                        w->inner = std::move(inner);
                        w->toFail = &toFail;
                        return w;
                      };
                    }});
  ASSERT_TRUE(c);
  auto call = std::async(std::launch::async, [&] { return c->CallAndCheckStatus(request(::collection::FETCH_DIR), {}); });
  for (int failed = 1; failed <= 2; ++failed) {
    clock.await_timers(2);  // the pinger and the retry pause; no answer wait is left running
    EXPECT_EQ(server->Received(::collection::FETCH_DIR), 0u);
    EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "after failed write " << failed;
    clock.advance(1s);
  }
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->default_collection_id(), std::string(16, 'c'));
  EXPECT_EQ(server->Received(::collection::FETCH_DIR), 1u);
  EXPECT_EQ(disconnects.load(), 0);  // a failed write alone does not cost the connection
}

TEST_F(Engine, TimeoutGivesUpAtOnceWithTheRequestError) {
  auto c = connect({WithClock(clock)});
  ASSERT_TRUE(c);
  server->Withhold(::collection::FETCH_DIR);
  server->Withhold(::collection::PERMISSIONS);
  auto normal = std::async(std::launch::async, [&] { return c->CallAndCheckStatus(request(::collection::FETCH_DIR), {}); });
  auto longer = std::async(std::launch::async, [&] { return c->CallAndCheckStatus(request(::collection::PERMISSIONS), {}); });
  ASSERT_TRUE(server->WaitFor([&] {
    return server->Received(::collection::FETCH_DIR) == 1 && server->Received(::collection::PERMISSIONS) == 1;
  }));
  clock.await_timers(3);
  clock.advance(180s);
  auto r = normal.get();
  ASSERT_FALSE(r.has_value());
  ::collection::FSEnvelope sent;
  for (const auto& f : server->Frames()) {
    ::collection::FSEnvelope e;
    FSRequest q;
    if (e.ParseFromString(f) && q.ParseFromString(e.signed_payload().substr(64)) &&
        q.method() == ::collection::FETCH_DIR)
      sent = e;
  }
  EXPECT_EQ(r.error().message(), fmt::format("requestID={}, errMsg=: (method=FETCH_DIR, err=SERVER_ERROR)",
                                             collection::ToID(sent.request_id()).UUID()));
  EXPECT_EQ(server->Received(::collection::FETCH_DIR), 1u);  // not sent a second time
  EXPECT_EQ(longer.wait_for(50ms), std::future_status::timeout);
  clock.await_timers(2);
  clock.advance(180s);
  EXPECT_FALSE(longer.get().has_value());
  EXPECT_EQ(server->Received(::collection::PERMISSIONS), 1u);
}

TEST_F(Engine, TheNotificationPastTheQueueCostsTheConnection) {
  auto c = connect();
  ASSERT_TRUE(c);
  c->DrainConnects();
  ASSERT_TRUE(server->WaitFor([&] { return server->OpenConnections() == 1; }));
  server->FloodNotifications(1000);
  ASSERT_TRUE(server->WaitFor([&] { return c->NotifyCh().size() == 1000; }));
  EXPECT_EQ(server->UpgradeAttempts(), 1u);
  ::collection::FSMessage_Notification one;
  one.set_seq(1001);
  server->PushNotification(one);
  ASSERT_TRUE(c->ConnectCh().receive_for(10s).has_value());
  EXPECT_EQ(c->NotifyCh().size(), 0u);
  EXPECT_EQ(server->UpgradeAttempts(), 2u);
  EXPECT_EQ(disconnects.load(), 1);

  // Notifications flow again on the new connection and are acknowledged.
  ASSERT_TRUE(server->WaitFor([&] { return server->ConnectionsServed() == 2 && server->OpenConnections() == 1; }));
  server->FloodNotifications(1);
  auto n = c->NotifyCh().receive_for(10s);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(n->seq(), 1u);
  ASSERT_TRUE(c->Ack(42, "topic-t"));
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].seq(), 42u);
    EXPECT_EQ(acks[0].topic(), "topic-t");
    const auto* type = acks[0].GetDescriptor()->FindFieldByName("type");
    EXPECT_FALSE(acks[0].GetReflection()->HasField(acks[0], type));
  }
  server->ForceStatus(::collection::ACK, ::collection::SERVER_ERROR, 1);
  auto failed = c->Ack(43, "t");
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().message().find("(method=ACK, err=SERVER_ERROR)"), std::string::npos);
}

TEST_F(Engine, SilentServerIsDetectedByTheReadDeadline) {
  auto c = connect({[](WSSettings& s) {
    s.readDeadline = 300ms;
    s.retryTimeout = 50ms;
  }});
  ASSERT_TRUE(c);
  server->SilenceConnections(true);
  auto call = std::async(std::launch::async, [&] { return c->Call(request(::collection::DEFAULT_COLLECTION_ID), {}); });
  ASSERT_TRUE(server->WaitFor([&] { return disconnects.load() == 1; }));
  server->SilenceConnections(false);
  FSMessage m = call.get();
  EXPECT_EQ(m.status(), ::collection::OK);
  EXPECT_GE(server->UpgradeAttempts(), 2u);
}

TEST_F(Engine, StopIsIdempotentAndFinal) {
  auto c = connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Stopped());
  c->Stop();
  c->Stop();
  EXPECT_TRUE(c->Stopped());
  EXPECT_EQ(disconnects.load(), 1);  // the loss that Stop itself causes
  std::size_t before = frames();
  FSMessage m = c->Call(request(::collection::DEFAULT_COLLECTION_ID), {});
  EXPECT_EQ(m.status(), ::collection::SERVER_ERROR);
  EXPECT_EQ(m.request_id().size(), 16u);
  EXPECT_EQ(frames(), before);
  EXPECT_TRUE(server->WaitFor([&] { return server->OpenConnections() == 0; }));
}

TEST_F(Engine, ASigningFailureIsReportedAsItselfWithoutSending) {
  auto key = std::make_shared<TestKey>('u', 1);
  auto c = connect({}, key);
  ASSERT_TRUE(c);
  key->busy = true;
  auto r = c->CallAndCheckStatus(request(::collection::DEFAULT_COLLECTION_ID), {});
  ASSERT_FALSE(r.has_value());
  // A local time-out, which the daemon answers 503, and no refusal by the server.
  EXPECT_TRUE(r.error().is(kErrTimeoutSemaphoreTimeout)) << r.error().message();
  EXPECT_EQ(r.error().message().find("MALFORMED_REQUEST"), std::string::npos) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("sign DEFAULT_COLLECTION_ID request: ")) << r.error().message();
  // The plain call still answers with the made-up status, which its callers test.
  key->busy = false;
  key->failing = true;
  FSMessage m = c->Call(request(::collection::DEFAULT_COLLECTION_ID), {});
  EXPECT_EQ(m.status(), ::collection::MALFORMED_REQUEST);
  EXPECT_EQ(frames(), 0u);
}

TEST_F(Engine, NewWSFailsOnBadAddressDialOrModuleValues) {
  TestConfig bad = config;
  bad.ws = "::not a url";
  EXPECT_FALSE(NewWS(bad, kUser, user, nullptr).has_value());
  bad.ws = "ws://127.0.0.1:1";
  EXPECT_FALSE(NewWS(bad, kUser, user, nullptr).has_value());
  bad = config;
  bad.modules.shape = Modules::Shape::kMissing;
  auto missing = NewWS(bad, kUser, user, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "failed to fetch module config: csclient");
  bad.modules.shape = Modules::Shape::kOtherType;
  auto other = NewWS(bad, kUser, user, nullptr);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "expected a struct of type csclient");

  auto ok = NewWS(config, kUser, user, nullptr);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)->GetAPIVersion(), 3u);
  EXPECT_EQ((*ok)->GetDeviceID(), "");
  EXPECT_EQ((*ok)->GetDefaultBlockSize(), 2097152);
  EXPECT_EQ((*ok)->GetMaxBulkUpdateActions(), 200);
  EXPECT_EQ((*ok)->Trace().size(), 4u);
  ASSERT_TRUE((*ok)->ConnectCh().try_receive().has_value());  // primed at creation
  EXPECT_FALSE((*ok)->ConnectCh().try_receive().has_value());
}

TEST_F(Engine, ProxiesAreTriedInOrderThenTheDirectWay) {
  net::testing::ConnectProxy good(false);
  net::testing::ConnectProxy refusing(true);
  config.proxies = {{"", ""}, {"", fmt::format("http://127.0.0.1:{}", good.port())}};
  auto viaProxy = connect();
  ASSERT_TRUE(viaProxy);
  EXPECT_EQ(good.tunnels(), 1);
  EXPECT_TRUE(viaProxy->CallAndCheckStatus(request(::collection::DEFAULT_COLLECTION_ID), {}).has_value());
  viaProxy->Stop();

  config.proxies = {{"", fmt::format("http://127.0.0.1:{}", refusing.port())}};
  auto direct = connect();
  ASSERT_TRUE(direct);
  EXPECT_EQ(refusing.tunnels(), 1);
  EXPECT_TRUE(direct->CallAndCheckStatus(request(::collection::DEFAULT_COLLECTION_ID), {}).has_value());
}

TEST(RequestError, NamesRequestServerTextMethodAndStatus) {
  ID id(std::array<std::uint8_t, 16>{0xab, 0xcd});
  Error err = FormatWSRespErrorWithID(::collection::CREATE, ::collection::NAME_CONFLICT, id.str(), "x");
  EXPECT_EQ(err.message(),
            "requestID=abcd0000-0000-0000-0000-000000000000, errMsg=x: (method=CREATE, err=NAME_CONFLICT)");
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->message(), "(method=CREATE, err=NAME_CONFLICT)");
  EXPECT_TRUE(collection::IsRequestFailure(err, ::collection::CREATE, ::collection::NAME_CONFLICT));
  EXPECT_EQ(FormatWSRespErrorWithID(::collection::CREATE, 27, std::string("\x01", 1), "").message(),
            "requestID=01000000-0000-0000-0000-000000000000, errMsg=: (method=CREATE, err=27)");
}

}  // namespace client_test
}  // namespace zx::csclient
