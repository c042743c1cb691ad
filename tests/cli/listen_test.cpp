// The support commands as a program: decode, convert-url, sync-on-dir, and the listening commands
// dial and dial_stream_blocks, against loopback doubles of the daemon's routes and WebSockets.

#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/net/form.hpp"
#include "common/net/http_server.hpp"
#include "common/net/websocket.hpp"
#include "common/test_wait.hpp"
#include "proto/async_job.pb.h"
#include "proto/collections.pb.h"
#include "proto/stream_block.pb.h"
#include "tests/cli/command_world.hpp"

namespace zx {
namespace {

using namespace zx::testing;
namespace fd = ::filesync_daemon;

// Adds nothing to its base; it gives these tests a suite name of their own.
class SupportCommands : public CommandWorld {};

TEST_F(SupportCommands, DecodeListsItsTypesDetectsOrTakesOneAndPrintsEveryField) {
  // --list wins over the rest of the line: the extra word is ignored, and the unknown type "x"
  // raises no error.
  auto listed = outputOf({"decode", "--list", "ignored", "--type", "x"}, 0);
  ASSERT_GE(listed.size(), 22u);
  EXPECT_EQ(listed[0], "Available protobuf types:");
  EXPECT_EQ(listed[1], "");
  EXPECT_EQ(listed[2], "collection package:");
  EXPECT_EQ(listed[3], "  - collection.FSWrappedKey");
  EXPECT_EQ(listed[21], "  - collection.Node.Grantee");

  ::collection::FSMessage_Dir dir;
  // Inside this test the message hides the fixture's folder, which has the same name.
  dir.set_id(std::string(16, '\x01'));
  dir.set_last_update(1234567890123);
  const std::string encoded = base64::encode(dir.SerializeAsString());
  auto typed = outputOf({"decode", "--type=collection.FSMessage.Dir", encoded}, 0);
  // The whole output is parsed as one JSON document, so a stray line printed beside it would fail
  // here.
  auto json = nlohmann::json::parse(joined(typed));
  // Bytes fields are printed as base64 text.
  EXPECT_EQ(json["id"], base64::encode(std::string(16, '\x01')));
  EXPECT_EQ(json["lastUpdate"], "1234567890123");  // 64-bit integers as quoted decimals
  // Fields that were not set are printed as well: an unset version as null and an empty repeated
  // field as an empty array.
  EXPECT_TRUE(json["version"].is_null());
  EXPECT_TRUE(json["path"].is_array());
  EXPECT_NE(joined(typed).find("\n    \"id\""), std::string::npos);  // four-space indents

  // Only the package is checked. Serialised protobuf data does not name its type, and the same
  // bytes can fit several messages, so a detected type need not be the one that was encoded.
  auto detected = outputOf({"decode", encoded}, 0);
  ASSERT_FALSE(detected.empty());
  EXPECT_TRUE(detected[0].starts_with("Detected type: collection.")) << detected[0];

  struct Case {
    std::vector<std::string> args;
    std::string text;
    int status;  // 2: the command line is refused
  };
  // Status 1 is for an argument that was accepted and could not be decoded, 2 for a wrong number
  // of arguments. The type name is matched with its case, so the lower-case spelling of a known
  // type is unknown.
  const std::vector<Case> refused = {
      {{"decode", "!!"}, "Error decoding base64 data:", 1},
      {{"decode", "AQ"}, "Error decoding base64 data:", 1},  // no padding
      {{"decode", "--type=collection.fsmessage.dir", encoded}, "Unknown protobuf type: collection.fsmessage.dir", 1},
      {{"decode"}, "requires exactly one base64-encoded string argument", 2},
      {{"decode", "a", "b"}, "requires exactly one base64-encoded string argument", 2},
      {{"decode", ""}, "Could not auto-detect protobuf type. Please specify with --type flag.", 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    EXPECT_TRUE(hasLine(outputOf(c.args, c.status), c.text));
  }
}

TEST_F(SupportCommands, ConvertURLPrintsTheRowsOfTheIdsThatTheURLNames) {
  // No daemon is started in this test; the port merely completes the flags.
  const auto flagsNoDaemon = flags(1);
  auto root = outputOf(std::vector<std::string>{"convert-url", "-u", kUser, "-l", "http://127.0.0.1:2003/drive/root"} +
                             flagsNoDaemon,
                  0);
  // The URL says just "root", so the expected id comes from the user's default collection, read
  // through the fixture.
  auto def = defaultCollection();
  ASSERT_TRUE(def);
  ASSERT_TRUE(hasLine(root, "CollUUID   " + def->ID.UUID())) << joined(root);
  // A URL that ends at the collection yields no directory row.
  EXPECT_FALSE(hasLine(root, "DirUUID"));

  auto file = outputOf(std::vector<std::string>{"convert-url", "-u", kUser, "-l", "http://127.0.0.1:2003/drive/c/d/f/f"} +
                      flagsNoDaemon,
                  0);
  // The ids are printed as they stand in the URL: "c", "d" and "f" are no real ids and still come
  // out unchanged.
  EXPECT_TRUE(hasLine(file, "CollUUID   c"));
  EXPECT_TRUE(hasLine(file, "DirUUID    d"));
  EXPECT_TRUE(hasLine(file, "FileUUID   f"));

  auto bad = outputOf(std::vector<std::string>{"convert-url", "-u", kUser, "-l", "http://127.0.0.1:2003/x/c/d/d"} +
                     flagsNoDaemon,
                 1);
  EXPECT_TRUE(hasLine(bad, "invalid URL format. expect \"drive\" in the first token of the url path"));
}

// One double serves all the runs. The first succeeds, the second is refused by the daemon, and the
// third must fail in the command itself without a request.
TEST_F(SupportCommands, SyncOnDirAsksTheDaemonForTheResolvedFolderAndEndsOnItsRefusal) {
  net::HttpServer daemon;
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> asked;
  bool refuse = false;
  daemon.Handle("PUT", "/local/sync/start", [&](const net::HttpRequest& req) {
    std::lock_guard lock(mu);
    auto form = net::ParseBodyForm(req);
    asked.emplace_back();
    for (const auto& [k, v] : form ? form->values : net::FormValues{}) asked.back()[k] = v;
    // Placed after the request is recorded, so the refused one is part of the final count.
    if (refuse) return net::HttpResponse::Text(400, "local sync is disabled");
    return net::HttpResponse::Text(200, "OK");
  });
  ASSERT_TRUE(daemon.Start());
  auto def = defaultCollection();
  ASSERT_TRUE(def);
  // The same arguments serve the first two runs, so the double's answer is the one thing that
  // differs between them.
  const auto args = std::vector<std::string>{"sync-on-dir", "-u", kUser, "-l", "http://127.0.0.1:2003/drive/root"} +
                    flags(daemon.port());

  auto done = outputOf(args, 0);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u) << joined(done);
    EXPECT_EQ(asked[0]["uid"], kUser);
    // The URL carried no ids, so these show that the command looked up the default collection and
    // its root folder before it asked.
    EXPECT_EQ(asked[0]["collid"], def->ID.URLEncode());
    EXPECT_EQ(asked[0]["dirid"], def->RootDirInfo->ID.URLEncode());
    // regex_match covers the whole string: "cli-", then exactly eight lower-case hex digits, with
    // nothing after them.
    EXPECT_TRUE(std::regex_match(asked[0]["request_id"], std::regex("cli-[0-9a-f]{8}"))) << asked[0]["request_id"];
    refuse = true;
  }

  auto refused = outputOf(args, 1);
  EXPECT_TRUE(hasLine(refused, "local sync is disabled")) << joined(refused);
  // A file names no folder to turn on: nothing is asked.
  auto file = outputOf(std::vector<std::string>{"sync-on-dir", "-u", kUser, "-l",
                                                "http://127.0.0.1:2003/drive/c/d/f/f"} +
                           flags(daemon.port()),
                       1);
  EXPECT_TRUE(hasLine(file, "expect URL to be pointing to a directory, collection, or link")) << joined(file);
  {
    std::lock_guard lock(mu);
    // Two requests for three runs: the refusal was not tried again, and the file URL sent nothing.
    EXPECT_EQ(asked.size(), 2u);
  }
  // The handler holds the mutex, the list and the flag by reference. They are declared after the
  // server and so destroyed before it, which is why it is stopped while they still exist.
  daemon.Stop();
}

// The daemon's two WebSockets as the listening commands see them.
class SocketDouble {
 public:
  // Port 0 has the system pick a free one, which the tests read back through port(). Each test
  // adds its own handler afterwards.
  SocketDouble() {
    auto s = net::ws_listen("127.0.0.1", 0);
    EXPECT_TRUE(s) << s.error().message();
    server = std::move(*s);
  }
  // Stops the server in the destructor's body, ahead of the destruction of the mutex and lists
  // that the handlers write to.
  ~SocketDouble() { server->stop(); }
  std::unique_ptr<net::WsServer> server;
  // Guards headers and answers, which the connection's thread writes and the test reads.
  std::mutex mu;
  // A list of pairs instead of a map, because a header may be sent several times and the order is
  // compared.
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> answers;
};

TEST_F(SupportCommands, DialSubscribesWithItsHeadersAndPrintsEachNotificationAsItComes) {
  SocketDouble daemon;
  fd::Notification n;
  n.set_type(fd::Notification::CLOUDEVENT);
  auto* e = n.add_cloud_events();
  e->set_eventtype(fd::CREATE);
  // All four ids get sixteen bytes of 0x11, which print as the UUID
  // 11111111-1111-1111-1111-111111111111.
  for (auto* id : {e->mutable_colluuid(), e->mutable_parentuuid(), e->mutable_entryuuid(), e->mutable_maintaineruuid()})
    *id = std::string(16, '\x11');
  e->add_newpathnodes("a");
  e->add_newpathnodes("b.txt");
  e->set_filesize(5);
  e->set_fstype("FILE");
  // Every field the schema requires, as the daemon sends them.
  e->set_version(std::string(32, '\0'));
  e->set_oldversion("");
  e->set_lastlocalfsupdate("2026-01-01T00:00:00Z");
  e->set_linkedcolluuid("");
  e->set_linkedcollrootuuid("");
  e->set_userid(kUser);
  e->set_status(fd::CloudEvent::COMPLETED);
  e->set_lockbyuserid("");
  e->set_error("");
  // Serialised here: the handler's thread may still run when the test's objects are gone.
  daemon.server->handle("/subscribe_all", [&daemon, sent = n.SerializePartialAsString()](
                                              std::shared_ptr<net::WsConnection> c, const net::WsRequestInfo& req) {
    {
      // The inner block frees the mutex before the write and the blocking read. Held any longer,
      // it would keep the test from reading the headers while the connection stays open.
      std::lock_guard lock(daemon.mu);
      daemon.headers = req.headers;
    }
    (void)c->write_message(net::kWsBinary, sent);
    // Held open: dial listens until the process ends.
    (void)c->read_message();
  });

  auto p = runMerged(std::vector<std::string>{"dial", "-u", kUser} + flags(daemon.server->port()));
  std::vector<std::string> lines;
  // dial does not end by itself, so its output cannot be read to the end. The loop stops at the
  // last line expected of the notification; 40 lines, or 30 seconds without one, count as failure.
  while (lines.empty() || lines.back() != "aclNodeInfo: <nil>") {
    auto line = p->NextLine(30s);
    ASSERT_LT(lines.size(), 40u) << joined(lines);
    ASSERT_TRUE(line) << joined(lines);
    lines.push_back(*line);
  }
  p->Kill();
  EXPECT_TRUE(hasLine(lines, "=== Received cloud event ==="));
  EXPECT_TRUE(hasLine(lines, "collID: 11111111-1111-1111-1111-111111111111"));
  EXPECT_TRUE(hasLine(lines, "eventType: CREATE"));
  // Path parts are printed in brackets with spaces between them, not joined into a path.
  EXPECT_TRUE(hasLine(lines, "newPathNodes: [a b.txt]"));
  EXPECT_TRUE(hasLine(lines, "version: " + base64::encode(std::string(32, '\0'))));
  EXPECT_TRUE(hasLine(lines, "FSType: FILE"));

  std::lock_guard lock(daemon.mu);
  std::vector<std::string> events;
  std::string origin, user;
  for (const auto& [k, v] : daemon.headers) {
    // Each event type arrives in a header of its own. They are gathered in the order received, and
    // the comparison below depends on that order.
    if (k == "x-events") events.push_back(v);
    // Header names ignore case in HTTP, so either spelling of this one is accepted.
    if (k == "Origin" || k == "origin") origin = v;
    if (k == "x-user-id") user = v;
  }
  EXPECT_EQ(events, (std::vector<std::string>{"CLOUDEVENT", "OPENPATH", "CLOUDLOCK", "RECONNECT", "NODE_GRANT",
                                              "DISCONNECT", "ACL_NODE_UNSHARE", "DELETE_LINK"}));
  EXPECT_EQ(origin, "http://127.0.0.1:2003");
  EXPECT_EQ(user, kUser);
}

TEST_F(SupportCommands, DialRetriesWithAGrowingWaitWhileNoDaemonListens) {
  SocketDouble gone;  // a port that was free, now closed again
  // Read before the server is stopped, while it still has the port.
  const auto port = gone.server->port();
  gone.server->stop();
  auto p = runMerged(std::vector<std::string>{"dial", "-u", kUser} + flags(port));
  // Each entry is the moment when a failure line was read. Three failures span two waits, 2 + 4 =
  // 6 seconds; the limit of 5 leaves a second for a first line that is read late.
  std::vector<std::chrono::steady_clock::time_point> failures;
  while (failures.size() < 3) {
    auto line = p->WaitForLine("Connection failed", 30s);
    ASSERT_TRUE(line) << line.error().message();
    failures.push_back(std::chrono::steady_clock::now());
  }
  p->Kill();
  // The waits between the tries are 2 and then 4 seconds.
  EXPECT_GE(failures[2] - failures[0], 5s);
}

TEST_F(SupportCommands, DialStreamBlocksPrintsEachBlockAnswersDoneAndEnds) {
  SocketDouble daemon;
  daemon.server->handle("/stream_blocks", [&](std::shared_ptr<net::WsConnection> c, const net::WsRequestInfo& req) {
    {
      std::lock_guard lock(daemon.mu);
      daemon.headers = req.headers;
    }
    fd::StreamBlockEvent first, last;
    // The two blocks lie on either side of the 16-byte limit: this one has 19 bytes and is cut,
    // the last has 15 and is printed whole under another label.
    first.set_block_offset(0);
    first.set_block_data("0123456789abcdefXYZ");
    last.set_block_offset(1);
    last.set_block_data("0123456789abcde");
    // Marks the end of the stream, upon which the command is expected to answer and exit with 0.
    last.set_is_last_block(true);
    (void)c->write_message(net::kWsBinary, first.SerializeAsString());
    (void)c->write_message(net::kWsBinary, last.SerializeAsString());
    // Read before the mutex is taken, as it blocks until the command answers.
    auto answer = c->read_message();
    std::lock_guard lock(daemon.mu);
    if (answer) daemon.answers.push_back(answer->data);
  });

  auto lines = outputOf(std::vector<std::string>{"dial_stream_blocks", "-u", kUser, "-r", "req-1", "-c", "coll", "-f", "file",
                                            "-v", "dmVyc2lvbg=="} +
                       flags(daemon.server->port()),
                   0);
  // Hex of the first 16 bytes, "0123456789abcdef": "0" is 30 and "f" is 66. The closing "XYZ" is
  // left out.
  EXPECT_TRUE(hasLine(lines, "Block Data (first 16 bytes): 30313233343536373839616263646566"));
  EXPECT_TRUE(hasLine(lines, "Block Data: 303132333435363738396162636465"));
  EXPECT_TRUE(hasLine(lines, "Is Last Block: true"));
  // The command may end before the daemon's side has read its answer.
  EXPECT_TRUE(zx::testing::WaitFor([&] {
    std::lock_guard lock(daemon.mu);
    return !daemon.answers.empty();
  }, 30s));
  std::lock_guard lock(daemon.mu);
  // Exactly one answer for the whole stream, not one for each block.
  EXPECT_EQ(daemon.answers, std::vector<std::string>{"done"});
  // Each of these headers is expected once, so a map will do. A missing one reads as empty and
  // fails its comparison.
  std::map<std::string, std::string> sent(daemon.headers.begin(), daemon.headers.end());
  EXPECT_EQ(sent["x-request-id"], "req-1");
  EXPECT_EQ(sent["x-coll-uuid"], "coll");
  EXPECT_EQ(sent["x-file-uuid"], "file");
  // The version given with -v travels as it was typed, still in base64.
  EXPECT_EQ(sent["x-file-version"], "dmVyc2lvbg==");
}

}  // namespace
}  // namespace zx
