#include "provider/drive_interface/notification/subscribe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/context.hpp"
#include "common/test_wait.hpp"
#include "proto/notification.pb.h"
#include "provider/cldapi/test_support.hpp"
#include "provider/drive_interface/notification/dispatch.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::notification {
namespace {

using ::notification::Notification;
using zx::testing::WaitFor;

std::string Frame(int type) {
  Notification n;
  n.set_type(static_cast<Notification::Type>(type));
  return n.SerializeAsString();
}

struct User {
  explicit User(int port = 0) {
    usercontext::NewUserContextArgs a;
    a.Ctx = cancellable.ctx;
    a.UserInfo = std::make_shared<usercontext::UserInfo>();
    a.UserInfo->UserID = "u1";
    a.ZxConfig.DriveDaemonPort = port;
    a.ZxConfig.LocalWebappAddress = "http://localhost:3000";
    a.LogEntry = log.Entry();
    context = usercontext::NewUserContext(std::move(a));
  }
  size_t Count(std::string_view message) const { return log.hook->Records(message).size(); }

  zx::Cancellable cancellable = zx::with_cancel(zx::Context());
  cldapi::testing::RecordedLog log;
  std::shared_ptr<usercontext::UserContext> context;
};

// Answers no reads and every ping: what a connection looks like whose reads fail for good.
class DeafConnection : public net::WsConnection {
 public:
  zx::Result<net::WsMessage> read_message() override { return zx::fail(zx::Error("i/o timeout")); }
  zx::Status write_message(int, std::string_view) override { return {}; }
  void write_async(int, std::string, std::function<void(zx::Status)> done) override { done({}); }
  void write_async(int, std::string_view, std::shared_ptr<const void>, std::function<void(zx::Status)> done) override {
    done({});
  }
  void drain(std::function<void(const zx::Error&)>) override {}
  void read_each(std::function<bool(net::WsMessage)>, std::function<void(const zx::Error&)> ended) override {
    ended(zx::Error("i/o timeout"));
  }
  zx::Status set_read_deadline(std::chrono::steady_clock::time_point) override { return {}; }
  void set_pong_handler(std::function<void(std::string_view)>) override {}
  void set_ping_handler(std::function<void(std::string_view)>) override {}
  void cancel_read() override {}
  void set_write_timeout(std::chrono::milliseconds) override {}
  zx::Status write_close(int, std::string_view, std::chrono::milliseconds) override { return {}; }
  zx::Status close() override { return {}; }
};

TEST(Subscription, AsksForTheEightTypesInOrderDispatchesFramesAndEndsWithTheUserOnAQuietConnection) {
  auto server = net::ws_listen("127.0.0.1", 0);
  ASSERT_TRUE(server) << server.error().message();
  std::mutex mu;
  net::WsRequestInfo request;
  (*server)->handle("/subscribe_all", [&](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo& info) {
    {
      std::lock_guard lock(mu);
      request = info;
    }
    for (int type : {10, int(Notification::UNKNOWN), int(Notification::ASYNCJOB)}) (void)conn->write_message(net::kWsBinary, Frame(type));
    (void)conn->write_message(net::kWsBinary, std::string("\x1a\x05\x32\x03\xff\xfe\xfd", 7));
    (void)conn->write_message(net::kWsBinary, Frame(Notification::DISCONNECT));
    // Stays quiet until the provider goes away.
    while (conn->read_message()) {
    }
  });
  User user((*server)->port());
  std::atomic<bool> ended{false};
  std::thread task([&] {
    EXPECT_TRUE(SubscribeAndListen(*user.context, user.log.Entry()));
    ended = true;
  });

  ASSERT_TRUE(WaitFor([&] { return user.Count("[Notification] Disconnect/reconnect feature is disabled, skipping disconnect") == 1; }));
  {
    std::lock_guard lock(mu);
    std::vector<std::string> events;
    std::string origin, userID;
    for (const auto& [name, value] : request.headers) {
      if (name == "X-Events") events.push_back(value);
      if (name == "Origin") origin = value;
      if (name == "X-User-Id") userID = value;
    }
    EXPECT_EQ(events, (std::vector<std::string>{"CLOUDEVENT", "OPENPATH", "RECONNECT", "DISCONNECT", "CLOUDLOCK",
                                                "NODE_GRANT", "DELETE_LINK", "ACL_NODE_UNSHARE"}));
    EXPECT_EQ(origin, "http://localhost:3000");
    EXPECT_EQ(userID, "u1");
  }
  auto unknown = user.log.hook->Records("[Notification] Unknown notification type");
  ASSERT_EQ(unknown.size(), 2u) << "type 10 and UNKNOWN";
  EXPECT_EQ(unknown[0].level, zx::log::Level::Error);
  const std::string* trace = unknown[0].TextField("trace");
  ASSERT_NE(trace, nullptr);
  EXPECT_TRUE(trace->starts_with("notification-") && trace->size() == 19) << *trace;
  EXPECT_EQ(user.Count("[Notification] Received async job notification"), 1u);
  auto failed = user.log.hook->Records("[Notification] failed to handleANotification");
  ASSERT_EQ(failed.size(), 1u) << "the frame with invalid UTF-8 in a cloud event's text";
  const auto& error = std::get<zx::Error>(failed[0].fields.at("error"));
  EXPECT_TRUE(error.message().starts_with(
      "Error unmarshalling notification: Error unmarshalling async job notification"))
      << error.message();

  user.cancellable.cancel(zx::Error("user stopped"));
  ASSERT_TRUE(WaitFor([&] { return ended.load(); })) << "a pending read must end with the user";
  task.join();
  auto exiting = user.log.hook->Records("[Notification] exiting SubscribeAndListen");
  ASSERT_EQ(exiting.size(), 1u);
  EXPECT_EQ(*exiting[0].TextField("reason"), "user stopped");
  (*server)->stop();
}

TEST(Subscription, RetriesAfterTwoFourAndEightSecondsAndAStoppedUserLeavesTheWait) {
  zx::ManualClock clock;
  User user;
  std::atomic<int> dials{0};
  Dialer failing = [&]() -> zx::Result<Connection> {
    ++dials;
    return zx::fail(zx::Error("connection refused"));
  };
  std::atomic<bool> ended{false};
  std::thread task([&] {
    EXPECT_EQ(ConnectWithRetry(*user.context, user.log.Entry(), failing, clock), nullptr);
    ended = true;
  });
  for (int wait : {2, 4, 8}) {
    clock.await_timers(1);
    const int before = dials.load();
    clock.advance(std::chrono::seconds(wait) - std::chrono::milliseconds(1));
    EXPECT_EQ(dials.load(), before) << "no attempt before " << wait << " s";
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(WaitFor([&] { return dials.load() == before + 1; }));
  }
  // The fourth failure is logged after its dial returns, on the task's thread.
  EXPECT_TRUE(WaitFor([&] { return user.Count("[Notification] failed to reconnect, retrying...") == 4u; }))
      << user.Count("[Notification] failed to reconnect, retrying...");
  clock.await_timers(1);
  user.cancellable.cancel();
  ASSERT_TRUE(WaitFor([&] { return ended.load(); })) << "the 16 s wait ends with the user";
  task.join();
  EXPECT_EQ(dials.load(), 4);
  EXPECT_EQ(user.Count("[Notification] exiting ConnectWithRetry"), 1u);
}

TEST(Subscription, AConnectionWhoseReadsKeepFailingWhilePingsGoOutIsReplacedAfterThreeFailures) {
  User user;
  std::atomic<int> dials{0};
  Dialer dial = [&]() -> zx::Result<Connection> {
    if (++dials == 1) return Connection(std::make_shared<DeafConnection>());
    user.cancellable.cancel();
    return zx::fail(zx::Error("connection refused"));
  };
  EXPECT_TRUE(SubscribeAndListen(*user.context, user.log.Entry(), DefaultHandlers(), dial));
  EXPECT_EQ(dials.load(), 2);
  EXPECT_EQ(user.Count("[Notification] Error reading message"), 2u);
  EXPECT_EQ(user.Count("[Notification] connection closed. Reconnecting..."), 1u);
  EXPECT_EQ(user.log.hook->Records("[Notification] ")[0].TextField("errRead")->c_str(), std::string("i/o timeout"));
}

TEST(Subscription, DecodingKeepsUnknownEnumNumbersAndReadsAbsentFieldsAsZero) {
  Notification n;
  auto* event = n.add_cloud_events();
  event->set_eventtype(static_cast<::notification::EventType>(42));
  Notification decoded;
  auto parsed = unmarshalNotification(n.SerializeAsString(), decoded);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(static_cast<int>(decoded.cloud_events(0).eventtype()), 42);
  EXPECT_EQ(decoded.type(), Notification::UNKNOWN) << "an absent type";
  EXPECT_FALSE(decoded.cloud_events(0).has_aclnodeinfo());
  EXPECT_EQ(decoded.cloud_events(0).filesize(), 0u);
}

TEST(Subscription, AFrameDecodedIntoTheMessageOfTheFrameBeforeKeepsNothingOfIt) {
  Notification full;
  full.set_type(Notification::CLOUDEVENT);
  for (int i = 0; i < 2; ++i) {
    auto* event = full.add_cloud_events();
    event->set_eventtype(::notification::UPDATE_MOVE);
    event->set_entryuuid(std::string(16, 'e'));
    event->add_newpathnodes("defaultCollection");
    event->add_newpathnodes("new.txt");
    event->add_oldpathnodes("old.txt");
    event->mutable_aclnodeinfo()->set_writer(true);
    event->set_filesize(7);
  }
  Notification lean;
  lean.set_type(Notification::CLOUDEVENT);
  lean.add_cloud_events()->add_newpathnodes("a.txt");
  std::string invalidText = lean.SerializeAsString();
  const std::string name = "a.txt";
  invalidText.replace(invalidText.find(name), name.size(), "\xff.txt");

  // What the message held, including a frame that failed half-way, is gone after each frame.
  const std::vector<std::string> before = {full.SerializeAsString(), invalidText};
  for (const auto& previous : before) {
    Notification decoded;
    (void)unmarshalNotification(previous, decoded);
    ASSERT_TRUE(unmarshalNotification(lean.SerializeAsString(), decoded));
    EXPECT_EQ(decoded.SerializeAsString(), lean.SerializeAsString());
    ASSERT_EQ(decoded.cloud_events_size(), 1);
    EXPECT_FALSE(decoded.cloud_events(0).has_aclnodeinfo());
    EXPECT_TRUE(decoded.cloud_events(0).entryuuid().empty());
    EXPECT_TRUE(decoded.cloud_events(0).oldpathnodes().empty());
    EXPECT_EQ(decoded.cloud_events(0).newpathnodes_size(), 1);
  }
  Notification decoded;
  ASSERT_TRUE(unmarshalNotification(full.SerializeAsString(), decoded));
  EXPECT_FALSE(unmarshalNotification(invalidText, decoded)) << "invalid UTF-8 still fails in a used message";
}

TEST(Subscription, ADisconnectWithTheFeatureOnThatFailsReportsIt) {
  User user;
  user.context->EnableDisconnectReconnect = true;
  auto handled = handleNotification(Frame(Notification::DISCONNECT), *user.context, user.log.Entry());
  ASSERT_FALSE(handled);
  EXPECT_NE(handled.error().message().find("failed to disconnect sync root"), std::string::npos);
}

}  // namespace
}  // namespace zx::skyfold::notification
