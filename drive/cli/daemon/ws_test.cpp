// The two WebSocket routes on an in-process daemon server, over real loopback sockets: blocks
// streamed from the collection-server stand-in, and notifications fanned out from a real pipe.

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/reflection.h>

#include <sys/socket.h>

#include <filesystem>
#include <random>

#include "common/base64.hpp"
#include "common/net/test_conn.hpp"
#include "common/test_wait.hpp"
#include "drive/cli/daemon/server.hpp"
#include "drive/cli/daemon/subscribe_all.hpp"
#include "drive/cli/daemon/test_support.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/async_job.pb.h"
#include "proto/stream_block.pb.h"

namespace zx::daemon {
namespace {

namespace http = boost::beast::http;
namespace pb = ::filesync_daemon;
using namespace std::chrono_literals;
using net::testing::Conn;

// Sent by hand over a raw Conn where a test needs the HTTP status and body of the answer, or a
// socket without a WebSocket client behind it.
const net::testing::Conn::Fields kHandshake = {{"Connection", "Upgrade"},
                                               {"Upgrade", "websocket"},
                                               {"Sec-WebSocket-Version", "13"},
                                               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}};

// Returns null after recording a failure, so callers must still assert on the result. EXPECT is
// used because gtest's ASSERT macros need a function that returns void.
std::unique_ptr<Server> startServer(util::Config& config, std::shared_ptr<UserStoreI> users,
                                    std::shared_ptr<asyncjob::NotificationPipe> pipe = nullptr) {
  auto started = Server::Start(
      config, std::make_unique<DaemonEnv>(config, std::move(users), userkeys::NewUserKeysCryptoSource("http://127.0.0.1:1")),
      std::move(pipe));
  EXPECT_TRUE(started) << started.error().message();
  return started ? std::move(*started) : nullptr;
}

// Headers are passed on as given: a test that wants to be admitted has to supply its own Origin.
Result<std::unique_ptr<net::WsConnection>> dial(const Server& server, const std::string& path,
                                                std::vector<std::pair<std::string, std::string>> headers) {
  net::WsDialOptions options;
  options.headers = std::move(headers);
  return net::ws_dial(fmt::format("ws://127.0.0.1:{}{}", server.Port(), path), options);
}

// ---- "/stream_blocks" ----

class StreamBlocks : public csclient::testing::StandInCollectionWithBlocks {
 protected:
  void SetUp() override {
    StandInCollectionWithBlocks::SetUp();
    if (HasFatalFailure()) return;
    config = testing::daemonConfig("test", dir.path());
    // Registered in lower case, while headers() sends the same name in mixed case, so streams work
    // only if the user lookup ignores letter case.
    auto user = std::make_shared<testing::FakeUser>("alice@example.test");
    user->ws = alice;
    user->collections.emplace_back(collID, coll);
    users->Add(user);
    server = startServer(*config, users);
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    // The server is null if SetUp stopped early. It is stopped before the base class takes down
    // the collection server that its streams read from.
    if (server) server->Stop();
    StandInCollectionWithBlocks::TearDown();
  }

  // Uploads the content as a new file under the root and returns the ID and version that a stream
  // request must name. If blockIDs is given, the IDs of the stored blocks are appended to it. A
  // failed upload is recorded as a test failure, but the pair is returned all the same.
  std::pair<collection::ID, collection::Version> store(const std::string& content,
                                                       std::vector<std::string>* blockIDs = nullptr) {
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(content);
    auto id = csclient::testing::NewTestID();
    auto v = csclient::testing::NewTestVer();
    auto f = csclient::CreateFileWithUploadBlocks(cancel, *alice, collID.view(), id.view(), *keys->ReaderKey(-1),
                                                  writeKeys, root.view(), "", v.view(), rootKey, id.UUID(), src, "t",
                                                  "", nullptr);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    if (f && blockIDs)
      for (const auto& b : f->data()) blockIDs->push_back(b.id());
    return {id, v};
  }
  // A complete set of headers for an admitted request; the refusal test removes or replaces one at
  // a time. The version is raw bytes, so it travels as URL-safe base64.
  net::testing::Conn::Fields headers(const collection::ID& file, const collection::Version& v) {
    return {{"x-user-id", "Alice@Example.TEST"},
            {"x-request-id", "req-7"},
            {"x-coll-uuid", collID.UUID()},
            {"x-file-uuid", file.UUID()},
            {"x-file-version", base64::encode(v.view(), base64::Variant::url)},
            {"Origin", std::string(testing::kWebApp)}};
  }
  // Returns nothing once the read fails, whether through a close frame or a dropped connection. A
  // frame that does not parse is recorded as a failure and still returned.
  static std::optional<pb::StreamBlockEvent> next(net::WsConnection& c) {
    auto m = c.read_message();
    if (!m) return std::nullopt;
    pb::StreamBlockEvent e;
    EXPECT_TRUE(e.ParseFromString(m->data));
    return e;
  }

  // Members are destroyed in reverse order, so the server goes before the users, the config and
  // the directory it was built on.
  zx::testing::TestDir dir{"daemon-stream"};
  std::unique_ptr<util::Config> config;
  std::shared_ptr<testing::FakeUserStore> users = std::make_shared<testing::FakeUserStore>();
  std::unique_ptr<Server> server;
};

TEST_F(StreamBlocks, AFileStreamsInCompletionOrderAndDoneClosesWithoutACloseFrame) {
  // A fixed seed gives the same bytes on every run, and random content makes a block written to
  // the wrong place show up in the comparison.
  std::mt19937 gen(3);
  std::string content(5 * 1024 * 1024, '\0');
  for (auto& c : content) c = static_cast<char>(gen());
  auto [file, version] = store(content);
  auto provider = dial(*server, "/stream_blocks", headers(file, version));
  ASSERT_TRUE(provider) << provider.error().message();

  std::string got(content.size(), '\0');
  int frames = 0;
  for (bool last = false; !last; ++frames) {
    auto e = next(**provider);
    ASSERT_TRUE(e.has_value());
    // The offset counts blocks of 2 MiB, not bytes, which lets frames be put in place in whatever
    // order they arrive. For this 5 MiB file offset 2 gives 4 MiB, and the final 1 MiB block ends
    // exactly at the buffer's end.
    const auto at = static_cast<std::size_t>(e->block_offset()) * 2 * 1024 * 1024;
    ASSERT_LE(at + e->block_data().size(), got.size());
    got.replace(at, e->block_data().size(), e->block_data());
    last = e->is_last_block();
  }
  // Blocks of 2, 2 and 1 MiB. The loop stops at the first frame flagged as last, so a flag on any
  // but the third frame would fail here and leave a hole in the content.
  EXPECT_EQ(frames, 3);
  EXPECT_EQ(got, content);
  // The client's word that it has everything; the server holds the connection open until it comes.
  ASSERT_TRUE((*provider)->write_message(net::kWsText, "done"));
  auto after = (*provider)->read_message();
  ASSERT_FALSE(after.has_value());
  // A close frame from the server would surface as an error with this prefix, so its absence shows
  // that the connection was just dropped.
  EXPECT_FALSE(after.error().message().starts_with("websocket: close")) << after.error().message();
}

TEST_F(StreamBlocks, AnEmptyFileIsOneLastFrame) {
  auto [file, version] = store("");
  auto provider = dial(*server, "/stream_blocks", headers(file, version));
  ASSERT_TRUE(provider) << provider.error().message();
  auto e = next(**provider);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is_last_block());
  EXPECT_TRUE(e->block_data().empty());
  // Even with no data there is a frame to carry the last-block flag; without it a client would
  // wait for an end that never comes.
  EXPECT_EQ(e->block_offset(), 0);
  ASSERT_TRUE((*provider)->write_message(net::kWsText, "done"));
  EXPECT_FALSE((*provider)->read_message().has_value());
}

TEST_F(StreamBlocks, FailuresAfterTheUpgradeArriveAsTheCloseReason) {
  std::string content(3 * 1024 * 1024, 'z');
  std::vector<std::string> ids;
  auto [file, version] = store(content, &ids);
  ASSERT_FALSE(ids.empty());
  struct Case {
    const char* name;
    bool corrupt;
  } cases[] = {{"no done within 3 s", false}, {"a corrupted block", true}};
  // Both cases stream the same stored file, so the one that needs intact blocks has to run before
  // the one that corrupts them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.corrupt)
      for (const auto& id : ids) blocks->CorruptBlock(id, true, true);
    auto provider = dial(*server, "/stream_blocks", headers(file, version));
    ASSERT_TRUE(provider) << provider.error().message();
    // Declared outside the loop because the error of the final, failed read is what gets checked.
    Result<net::WsMessage> m;
    // Frames may come first; the stream ends with the reason, never with "done" asked for.
    do m = (*provider)->read_message();
    while (m);
    // Only the prefix is compared: both failures share close code 1011 and its opening words, and
    // differ in the detail that follows.
    EXPECT_TRUE(m.error().message().starts_with("websocket: close 1011 error occurred while streaming blocks: "))
        << m.error().message();
  }
}

TEST_F(StreamBlocks, RequestsThatCannotStreamAreRefusedBeforeTheUpgrade) {
  auto [file, version] = store("x");
  auto good = headers(file, version);
  // Works on a copy, so each case differs from the good headers in one field only.
  auto without = [&](const std::string& name) {
    auto h = good;
    std::erase_if(h, [&](const auto& f) { return f.first == name; });
    return h;
  };
  // Removes the old field first; appending alone would send the header twice.
  auto with = [&](const std::string& name, const std::string& value) {
    auto h = without(name);
    h.emplace_back(name, value);
    return h;
  };
  struct Case {
    const char* name;
    http::verb method;
    net::testing::Conn::Fields fields;
    int status;
    std::string bodyEnd;
  } cases[] = {
      {"no version", http::verb::get, without("x-file-version"), 400, "x-version not found in the header\n"},
      {"bad collection", http::verb::get, with("x-coll-uuid", "nope"), 400, ""},
      {"user not up", http::verb::get, with("x-user-id", "bob@example.test"), 503,
       "'bob@example.test': user not initialized\n"},
      {"no origin", http::verb::get, without("Origin"), 403, ""},
      {"the daemon's own origin", http::verb::get, with("Origin", "http://" + server->Address()), 403, ""},
      {"not GET", http::verb::post, good, 405, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A full handshake is added to every case, so the refusal can come only from the change under
    // test and not from a missing upgrade.
    auto fields = c.fields;
    fields.insert(fields.end(), kHandshake.begin(), kHandshake.end());
    auto res = Conn(server->Port()).send(c.method, "/stream_blocks", "", fields);
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_TRUE(res.body().ends_with(c.bodyEnd)) << res.body();
  }
  // Checked the same way without an upgrade, which then is the only thing missing.
  EXPECT_EQ(Conn(server->Port()).send(http::verb::get, "/stream_blocks", "", good).result_int(), 400);
  // The route's own check also comes first on a plain request: the missing user is reported rather
  // than the missing upgrade.
  EXPECT_EQ(Conn(server->Port()).send(http::verb::get, "/stream_blocks", "", without("x-user-id")).body(),
            "failed to verify stream request header: x-user-id not found in the header\n");
}

// ---- "/subscribe_all" ----

// Every required field of a record that a test leaves unset, at its default.
void fillRequired(google::protobuf::Message& m) {
  // Goes through the message's descriptor, so a new record type needs no code here as long as its
  // required fields have one of the C++ types below. A message with a required field unset would
  // not parse on the receiving side.
  const auto* d = m.GetDescriptor();
  const auto* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Values that the test has set are kept.
    if (!f->is_required() || r->HasField(m, f)) continue;
    using T = google::protobuf::FieldDescriptor;
    // Setting a field to its default still marks it as present, which is all that a required field
    // needs.
    switch (f->cpp_type()) {
      case T::CPPTYPE_STRING: r->SetString(&m, f, ""); break;
      case T::CPPTYPE_BOOL: r->SetBool(&m, f, false); break;
      case T::CPPTYPE_UINT64: r->SetUInt64(&m, f, 0); break;
      case T::CPPTYPE_ENUM: r->SetEnumValue(&m, f, 0); break;
      // FAIL returns at once and leaves the remaining fields unset; it compiles only because this
      // function returns void.
      default: FAIL() << f->name();
    }
  }
}

template <class M>
std::shared_ptr<M> item(const std::string& user, const std::function<void(M&)>& more = {}) {
  auto m = std::make_shared<M>();
  // Notification spells its setter set_user_id where the other records have set_userid. The choice
  // has to be made at compile time, since the wrong call would not compile for the type at hand.
  if constexpr (std::is_same_v<M, pb::AsyncJob>) m->set_userid(user);
  else if constexpr (std::is_same_v<M, pb::Notification>) m->set_user_id(user);
  else m->set_userid(user);
  // Runs before the defaults are filled in, so what the caller sets is never overwritten.
  if (more) more(*m);
  fillRequired(*m);
  return m;
}

std::shared_ptr<pb::Notification> connectivity(pb::Notification::Type type, const std::string& user) {
  return item<pb::Notification>(user, [type](pb::Notification& n) { n.set_type(type); });
}

class SubscribeAll : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture and the server share one pipe: whatever publish() puts in is what the server
    // fans out.
    server = startServer(*config, std::make_shared<testing::FakeUserStore>(), pipe);
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  // Dials with the allowed Origin and returns only when the server lists one more subscriber. The
  // handshake can finish before the subscription is registered, and an item published in between
  // could miss this client. The count is taken before dialling, so no other subscriber may come or
  // go meanwhile.
  Result<std::unique_ptr<net::WsConnection>> subscribe(std::vector<std::pair<std::string, std::string>> headers) {
    headers.emplace_back("Origin", std::string(testing::kWebApp));
    const std::size_t before = server->Subscribers().size();
    auto c = dial(*server, "/subscribe_all", std::move(headers));
    if (c) {
      EXPECT_TRUE(zx::testing::WaitFor([&] { return server->Subscribers().size() > before; }));
    }
    return c;
  }
  // Stops at the first item the pipe does not take. ASSERT leaves only this function, so the
  // calling test carries on with the failure recorded.
  void publish(std::initializer_list<asyncjob::PipeItem> items) {
    for (const auto& i : items) ASSERT_TRUE(pipe->Publish(i));
  }
  // Returns nothing when the read fails, which the reader thread of the stalled-client test uses
  // as its signal to end.
  static std::optional<pb::Notification> frame(net::WsConnection& c) {
    auto m = c.read_message();
    if (!m) return std::nullopt;
    pb::Notification n;
    EXPECT_TRUE(n.ParseFromString(m->data));
    return n;
  }

  // Has to come before config, whose initializer reads the directory's path.
  zx::testing::TestDir dir{"daemon-subscribe"};
  std::unique_ptr<util::Config> config = testing::daemonConfig("test", dir.path());
  std::shared_ptr<asyncjob::NotificationPipe> pipe = std::make_shared<asyncjob::NotificationPipe>();
  std::unique_ptr<Server> server;
};

TEST_F(SubscribeAll, EveryTypeReachesItsOwnUserInSubscriptionOrder) {
  const std::string a = "a@example.test";
  // The two x-events headers count as one list, with spaces around names and an empty entry
  // tolerated. The lower-case cloudevent must add nothing: since a name given twice is served
  // twice, a match would bring a second CLOUDEVENT frame where ASYNCJOB is expected.
  auto sub = subscribe({{"x-user-id", a},
                        {"x-events", "DELETE_LINK, ACL_NODE_UNSHARE,DISCONNECT ,NODE_GRANT"},
                        {"x-events", "CLOUDLOCK,OPENPATH,RECONNECT,cloudevent,,CLOUDEVENT,ASYNCJOB"}});
  ASSERT_TRUE(sub) << sub.error().message();
  // Four items a batch: each group below is one batch.
  publish({item<pb::CloudEvent>(a, [](auto& e) { e.add_newpathnodes("secret name"); }), item<pb::CloudEvent>("A@example.test"),
           item<pb::CloudEvent>(""), item<pb::AsyncJob>("b@example.test")});
  std::vector<pb::Notification> got;
  // Two frames for four items: a batch is sent as one frame for each type, not one for each item.
  for (int i = 0; i < 2; ++i) {
    auto f = frame(**sub);
    ASSERT_TRUE(f);
    got.push_back(*f);
  }
  EXPECT_EQ(got[0].type(), pb::Notification::CLOUDEVENT);
  ASSERT_EQ(got[0].cloud_events_size(), 1);  // neither another letter case nor nobody's
  EXPECT_EQ(got[0].cloud_events(0).newpathnodes(0), "secret name");
  EXPECT_EQ(got[1].type(), pb::Notification::ASYNCJOB);
  EXPECT_EQ(got[1].async_jobs_size(), 1);  // jobs go to everyone

  publish({item<pb::DeleteLinkEvent>(a), item<pb::ACLNodeUnshareEvent>(a), connectivity(pb::Notification::DISCONNECT, a),
           item<pb::NodeGrantEvent>(a)});
  publish({item<pb::CloudLockEvent>(a), item<pb::OpenPathEvent>(a), connectivity(pb::Notification::RECONNECT, a),
           connectivity(pb::Notification::RECONNECT, a)});
  std::vector<pb::Notification::Type> types;
  // Eight items make seven frames, because the two RECONNECT items of the second batch are merged
  // into one.
  for (int i = 0; i < 7; ++i) {
    auto f = frame(**sub);
    ASSERT_TRUE(f);
    types.push_back(f->type());
    if (f->type() == pb::Notification::RECONNECT) {
      // One frame for both, carrying only the type and the user.
      pb::Notification want;
      want.set_type(pb::Notification::RECONNECT);
      want.set_user_id(a);
      EXPECT_EQ(f->SerializeAsString(), want.SerializeAsString());
    }
    if (f->type() == pb::Notification::DELETE_LINK) {
      EXPECT_EQ(f->delete_link_events_size(), 1);
    }
    if (f->type() == pb::Notification::OPENPATH) {
      EXPECT_EQ(f->open_path_events_size(), 1);
    }
  }
  // The order within each batch follows the x-events list, and the first batch's frames all come
  // before the second's.
  EXPECT_EQ(types, (std::vector<pb::Notification::Type>{pb::Notification::DELETE_LINK, pb::Notification::ACL_NODE_UNSHARE,
                                                         pb::Notification::DISCONNECT, pb::Notification::NODE_GRANT,
                                                         pb::Notification::CLOUDLOCK, pb::Notification::OPENPATH,
                                                         pb::Notification::RECONNECT}));
}

TEST_F(SubscribeAll, QueuedItemsWaitForASubscriberWhoGetsJobsByDefaultAndTwiceWhenNamedTwice) {
  // Published while nobody is subscribed, so the job can reach the client below only if the pipe
  // holds it.
  publish({item<pb::AsyncJob>("x@example.test"), item<pb::CloudEvent>("x@example.test")});
  auto plain = subscribe({{"x-user-id", "x@example.test"}});
  ASSERT_TRUE(plain) << plain.error().message();
  auto f = frame(**plain);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type(), pb::Notification::ASYNCJOB);

  // No x-user-id is needed here, because jobs are not tied to the subscriber's user.
  auto twice = subscribe({{"x-events", "ASYNCJOB,ASYNCJOB"}});
  ASSERT_TRUE(twice);
  publish({item<pb::AsyncJob>("y@example.test")});
  for (int i = 0; i < 2; ++i) {
    auto g = frame(**twice);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->type(), pb::Notification::ASYNCJOB);
  }
  // This is the job for y. Had the earlier cloud event for x been sent to this client, which never
  // asked for that type, it would be read here instead.
  EXPECT_EQ(frame(**plain)->type(), pb::Notification::ASYNCJOB);
}

TEST_F(SubscribeAll, CloudEventsNeedAUserAndAGoneOrStalledClientIsDropped) {
  // A raw connection is used because the refusal comes before any upgrade and its body is compared
  // exactly.
  auto res = Conn(server->Port()).send(http::verb::get, "/subscribe_all", "",
                                       [] {
                                         auto f = kHandshake;
                                         f.emplace_back("x-events", "CLOUDEVENT");
                                         f.emplace_back("Origin", std::string(testing::kWebApp));
                                         return f;
                                       }());
  EXPECT_EQ(res.result_int(), 400);
  EXPECT_EQ(res.body(), "x-user-id not found in the header\n");

  // A client that goes away is noticed by the next ping.
  {
    auto gone = subscribe({});
    ASSERT_TRUE(gone);
    ASSERT_TRUE((*gone)->close());
  }
  EXPECT_TRUE(zx::testing::WaitFor([&] { return server->Subscribers().size() == 0; }, 15s));

  // One that stops reading is ended when a write has waited too long; the other keeps going.
  // (Large events whose names, being decrypted, never reach the log.)
  const std::vector<std::pair<std::string, std::string>> cloud = {{"x-events", "CLOUDEVENT"},
                                                                  {"x-user-id", "s@example.test"}};
  // Never read from: the server's writes succeed until the socket buffers are full, then block
  // until the write time-out ends the connection.
  auto stalled = subscribe(cloud);
  ASSERT_TRUE(stalled);
  auto reader = subscribe(cloud);
  ASSERT_TRUE(reader);
  // Atomic because the reader thread adds to it while the test thread polls it.
  std::atomic<int> received{0};
  std::thread read([&] {
    while (auto f = frame(**reader)) received += f->cloud_events_size();
  });
  const std::string big(1 << 20, 'j');
  int sent = 0;
  ASSERT_TRUE(zx::testing::WaitFor(
      [&] {
        // Down from two subscribers to one: the stalled client has been dropped.
        if (server->Subscribers().size() == 1) return true;
        // Paced by the reader, so that only the stalled client falls behind on a loaded machine.
        if (received.load() + 4 < sent) return false;
        publish({item<pb::CloudEvent>("s@example.test", [&](auto& e) { e.add_newpathnodes(big); })});
        ++sent;
        return false;
      },
      60s));
  // Dropping the stalled client must not have cost the other one a single event.
  EXPECT_TRUE(zx::testing::WaitFor([&] { return received.load() == sent; }, 30s)) << received.load() << "/" << sent;
  // One more small event shows that the remaining client is still served after the drop.
  publish({item<pb::CloudEvent>("s@example.test")});
  EXPECT_TRUE(zx::testing::WaitFor([&] { return received.load() == sent + 1; }));
  // Stopping the server makes the reader's blocked read fail, which ends its loop. Joining first
  // would wait for ever.
  server->Stop();
  read.join();
}

// Linux keeps one directory for each thread of the process under /proc/self/task.
std::size_t threadCount() {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory() ? 1 : 0;
  return n;
}

TEST_F(SubscribeAll, HeldSubscriptionsCostNoThreadWhetherTheyWaitOrTakeTheirFrames) {
  auto fields = kHandshake;
  fields.emplace_back("Origin", std::string(testing::kWebApp));
  // Blocking sockets of this thread, so that the clients start no threads of their own.
  std::vector<std::unique_ptr<Conn>> held;
  const auto open = [&] {
    held.push_back(std::make_unique<Conn>(server->Port()));
    EXPECT_EQ(held.back()->send(http::verb::get, "/subscribe_all", "", fields).result_int(), 101);
  };
  // The first subscription is opened before the threads are counted, so threads that the server
  // starts once for its first client are already in the baseline.
  open();
  ASSERT_TRUE(zx::testing::WaitFor([&] { return server->Subscribers().size() == 1; }));
  // The loopback server's handler pool may start a thread or two of its own while the upgrades
  // come in (one is still handing its connection over when the next arrives); the sixty held
  // connections used to cost two threads each.
  const std::size_t bound = threadCount() + 3;
  for (int i = 0; i < 60; ++i) open();
  // Every connection has to be registered before the count, or threads still to be started would
  // be missed.
  ASSERT_TRUE(zx::testing::WaitFor([&] { return server->Subscribers().size() == held.size(); }));
  EXPECT_LE(threadCount(), bound);

  publish({item<pb::AsyncJob>("j@example.test")});
  for (auto& c : held) {
    const int fd = c->socket().native_handle();
    // Limits each receive to ten seconds, so a frame that never comes fails the test instead of
    // hanging it.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    unsigned char first = 0;
    ASSERT_EQ(::recv(fd, &first, 1, 0), 1) << "no frame";
    // 0x80 is the final-fragment bit and 0x02 the binary opcode.
    EXPECT_EQ(first, 0x82);  // one whole binary frame
  }
  // Counted again after delivery, since sending the frames must not have started a thread for each
  // client either.
  EXPECT_LE(threadCount(), bound);
}

}  // namespace
}  // namespace zx::daemon
