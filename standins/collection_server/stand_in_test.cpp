#include "standins/collection_server/stand_in.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.hpp"
#include "common/test_dir.hpp"
#include "common/net/websocket.hpp"

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/blocks_handlers.hpp"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/test_client.hpp"
#include "standins/collection_server/test_http.hpp"

namespace zx::collserver {
namespace {

using ::collection::FSMessage;
using ::collection::FSRequest;

const std::string kColl(16, 'c'), kFile(16, 'f');

FSRequest req(::collection::FSMethod m) {
  FSRequest r;
  r.set_method(m);
  r.set_collection_id(kColl);
  return r;
}

// The block's id is the digest of its data, which callers compute again to ask for the block. The
// hash field is 60 bytes of filler, and the tests expect the upload to be accepted with it.
FSRequest uploadOf(const std::string& data) {
  auto up = req(::collection::UPLOAD_BLOCK);
  up.mutable_upload()->set_block_id(collection::Sha256hash(data));
  up.mutable_upload()->set_data(data);
  up.mutable_upload()->set_block_size(data.size());
  up.mutable_upload()->set_hash(std::string(60, 'h'));
  return up;
}

// The file kFile of the one block.
FSRequest createOf(const std::string& block) {
  auto create = req(::collection::CREATE);
  create.mutable_create()->set_id(kFile);
  // No test here creates this parent, yet the create is expected to succeed.
  create.mutable_create()->set_parent_id(std::string(16, 'r'));
  create.mutable_create()->set_name("encrypted name");
  create.mutable_create()->set_version(std::string(32, '1'));
  create.mutable_create()->set_type(::collection::FILE);
  create.mutable_create()->add_block_ids(block);
  return create;
}

// The program's own start-up: every store answers over a real loopback WebSocket, and the node
// store reads block sizes from the block store it was wired to.
TEST(StandInProgram, ServesEveryStore) {
  // The default options pick a free port and name no state file, so nothing is journaled here.
  auto standIn = StandIn::Start(std::make_shared<KeyDirectory>());
  ASSERT_TRUE(standIn.has_value()) << standIn.error().message();
  auto& s = **standIn;
  auto client = TestClient::Connect(s.Server(), "ann@example.test", "6f1c2a3b-0000-4000-8000-00000000d001");
  ASSERT_TRUE(client.has_value()) << client.error().message();

  // Collection store: an unknown collection is its refusal, not the unserved SERVER_ERROR.
  auto def = (*client)->Call(req(::collection::SET_DEFAULT_COLLECTION_ID));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->status(), ::collection::COLLECTION_NOT_FOUND) << def->error_message();

  // Block store, with its direct address served over HTTP.
  std::string data = "ciphertext of one block";
  std::string block = collection::Sha256hash(data);
  ASSERT_EQ((*client)->Call(uploadOf(data))->status(), ::collection::OK);
  auto direct = req(::collection::DOWNLOAD_BLOCKS_DIRECT);
  direct.mutable_download()->add_block_ids(block);
  auto addr = (*client)->Call(direct);
  ASSERT_EQ(addr->status(), ::collection::OK) << addr->error_message();
  ASSERT_EQ(addr->data_blocks().blocks_size(), 1);
  // The address is fetched over plain HTTP, outside the client's WebSocket, and must give back the
  // uploaded bytes.
  EXPECT_EQ(testing::httpGet(addr->data_blocks().blocks(0).url()), std::make_pair(200L, data));

  // Node store, seeing the block store's record of the file's block.
  ASSERT_EQ((*client)->Call(createOf(block))->status(), ::collection::OK);
  auto fetch = req(::collection::FETCH_FILE);
  fetch.mutable_fetch()->set_id(kFile);
  auto got = (*client)->Call(fetch);
  ASSERT_EQ(got->status(), ::collection::OK) << got->error_message();
  // The create request carries no size, so the 23 bytes expected here have to come from the
  // block's upload.
  EXPECT_EQ(got->file().file_size(), data.size());

  (*client)->Close();
  s.Stop();
}

// A stand-in started on the file that another one kept comes back with what that one held:
// the nodes as they were answered (times and locks too), their blocks, the acknowledgements and
// the HTTP side's records. A fresh file starts empty.
TEST(StandInState, ComesBackFromItsFileWithWhatItHeld) {
  zx::testing::TestDir dir{"standin-state"};
  StandInOptions options;
  options.backend.testRoutes = true;
  options.stateFile = dir / "state.db";
  const std::string user = "ann@example.test", device = "6f1c2a3b-0000-4000-8000-00000000d001";
  const std::string data = "ciphertext of one block";
  const std::string block = collection::Sha256hash(data);
  // These two requests are built once and sent to both servers, so a difference in the answers
  // comes from the servers and not from the question.
  auto fetchFile = req(::collection::FETCH_FILE);
  fetchFile.mutable_fetch()->set_id(kFile);
  auto download = req(::collection::DOWNLOAD_BLOCKS);
  download.mutable_download()->add_block_ids(block);

  std::string fileAsAnswered, blocksAsAnswered;
  {
    // The enclosing block ends the first server's life. Its destructor closes the journal and with
    // it the lock on the state file; a mere Stop would keep the lock, and the later start would be
    // refused like the rival below.
    auto standIn = StandIn::Start(std::make_shared<KeyDirectory>(), options);
    ASSERT_TRUE(standIn.has_value()) << standIn.error().message();
    auto client = TestClient::Connect((*standIn)->Server(), user, device);
    ASSERT_TRUE(client.has_value()) << client.error().message();
    ASSERT_EQ((*client)->Call(uploadOf(data))->status(), ::collection::OK);
    ASSERT_EQ((*client)->Call(createOf(block))->status(), ::collection::OK);
    auto lock = req(::collection::LOCK_FILE);
    lock.mutable_lock_file()->set_id(kFile);
    lock.mutable_lock_file()->set_can_force_unlock_after_seconds(3600);
    ASSERT_EQ((*client)->Call(lock)->status(), ::collection::OK);
    auto ack = req(::collection::ACK);
    ack.mutable_ack()->set_seq(7);
    ack.mutable_ack()->set_topic("groups");
    ASSERT_EQ((*client)->Call(ack)->status(), ::collection::OK);
    const std::string backend = (*standIn)->Backend().URL();
    // This change does not pass through the WebSocket handlers, so no recorded request holds it:
    // it has to come back through the backend's own saved state.
    ASSERT_EQ(testing::httpSend("PUT", backend + "/test/users/" + user + "/syncmap/d1", R"({"k":true})").first, 200);

    auto fetched = (*client)->Call(fetchFile);
    ASSERT_TRUE(fetched && fetched->status() == ::collection::OK);
    // Without this check the comparison after the restart could pass on two files that both lack
    // the lock.
    ASSERT_TRUE(fetched->file().has_lock_info());
    fileAsAnswered = fetched->file().SerializeAsString();
    auto blocks = (*client)->Call(download);
    ASSERT_TRUE(blocks && blocks->status() == ::collection::OK);
    // The whole message is compared here, so the request id, which belongs to the call and not to
    // the blocks, is removed first. For the file above only the inner part is kept.
    blocks->clear_request_id();
    blocksAsAnswered = blocks->SerializeAsString();

    // The file is this server's alone while it runs.
    StandInOptions second = options;
    // The lock belongs to one open of the lock file and not to the process, so a second server is
    // refused even inside the same process.
    auto rival = StandIn::Start(std::make_shared<KeyDirectory>(), second);
    ASSERT_FALSE(rival.has_value());
    EXPECT_NE(rival.error().message().find("in use by another server"), std::string::npos) << rival.error().message();
    (*client)->Close();
  }

  // This server gets a new key directory and shares just the options with the first, so what it
  // holds at the start was read from the file.
  auto again = StandIn::Start(std::make_shared<KeyDirectory>(), options);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  auto client = TestClient::Connect((*again)->Server(), user, device);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto fetched = (*client)->Call(fetchFile);
  ASSERT_TRUE(fetched.has_value());
  // Equal bytes need equal times, so this also fails if the replay ran the handlers at the present
  // time instead of the recorded one.
  EXPECT_EQ(fetched->file().SerializeAsString(), fileAsAnswered) << fetched->DebugString();
  EXPECT_EQ((*again)->Entries().LockHolder(kColl, kFile), user);
  auto blocks = (*client)->Call(download);
  ASSERT_TRUE(blocks.has_value());
  blocks->clear_request_id();
  EXPECT_EQ(blocks->SerializeAsString(), blocksAsAnswered);
  EXPECT_EQ((*again)->Collections().Acked(user, "groups"), 7u);
  // The last part of the PUT's path, d1, is the part of the key after the star.
  EXPECT_EQ((*again)->Backend().KeyVal(user, "79932802-f5d3-4e20-89df-a803c32b4abc*d1"), R"({"k":true})");
  (*client)->Close();
  (*again)->Stop();

  StandInOptions fresh = options;
  // The server above is stopped but still holds its journal and lock, so this start needs a path
  // of its own.
  fresh.stateFile = dir / "fresh.db";
  auto empty = StandIn::Start(std::make_shared<KeyDirectory>(), fresh);
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ((*empty)->Blocks().Count(), 0u);
  EXPECT_EQ((*empty)->Entries().LockHolder(kColl, kFile), "");
}

// Out-of-range ports are refused by the flag's name, with a failing exit.
TEST(StandInProgram, RefusesPortsOutOfRangeByName) {
  using namespace std::chrono_literals;
  // Cut to 16 bits, these numbers would turn into valid ports: 70000 becomes 4464, -5 becomes
  // 65531 and 65536 becomes 0. The test therefore fails if a value is narrowed before its range is
  // checked.
  for (const auto& [flag, value] : {std::pair{"--port", "70000"}, std::pair{"--port", "-5"},
                                     std::pair{"--backend-port", "65536"}}) {
    SCOPED_TRACE(std::string(flag) + " " + value);
    auto p = ChildProcess::Start({ZX_COLLECTION_SERVER_BIN, flag, value}, ChildOptions{.mergeStderr = true});
    ASSERT_TRUE(p) << p.error().message();
    auto line = (*p)->WaitForLine(flag, 10s);
    EXPECT_TRUE(line) << "the error does not name " << flag;
    // Wait would otherwise block on a program that accepted the port and keeps serving.
    if (!line) (*p)->Kill();  // it listens instead
    EXPECT_GT((*p)->Wait(), 0);
  }
}

// SIGTERM ends the program while clients are connected.
TEST(StandInProgram, StopsOnSIGTERMWithConnectionsOpen) {
  using namespace std::chrono_literals;
  auto p = ChildProcess::Start({ZX_COLLECTION_SERVER_BIN});
  ASSERT_TRUE(p) << p.error().message();
  auto line = (*p)->WaitForLine("listening on 127.0.0.1:", 10s);
  ASSERT_TRUE(line) << line.error().message();
  // What follows the line's last space is the host with the port that the program picked.
  auto conn = net::ws_dial("ws://" + line->substr(line->rfind(' ') + 1) + "/collection_ws", {});
  ASSERT_TRUE(conn) << conn.error().message();
  // The connection stays open until the test returns, so the program has to end with a client
  // still attached, and with a clean exit code.
  EXPECT_EQ((*p)->Stop(), 0);
}

// A worker that never returns does not keep the program alive past its stop limit.
TEST(StandInProgram, EndsWithinItsStopLimitWhenAWorkerNeverReturns) {
  using namespace std::chrono_literals;
  // A limit of one second keeps the test short.
  auto p = ChildProcess::Start({ZX_COLLECTION_SERVER_BIN, "--stop-limit", "1"}, ChildOptions{.mergeStderr = true});
  ASSERT_TRUE(p) << p.error().message();
  auto line = (*p)->WaitForLine("backend listening on 127.0.0.1:", 10s);
  ASSERT_TRUE(line) << line.error().message();
  const std::string backend = "http://127.0.0.1:" + line->substr(line->rfind(':') + 1);
  // The request is not answered while the worker is held, so it needs a thread of its own.
  std::thread held([&] { (void)testing::httpSend("PUT", backend + "/test/stall"); });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The PUT may not have arrived yet. A stop sent before the backend counts the stalled worker
  // could find nothing stuck and end in the ordinary way, which would test nothing.
  while (testing::httpGet(backend + "/test/stall").second != R"({"stalled":1})" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The loop also ends at its deadline, so the state is asked for once more.
  ASSERT_EQ(testing::httpGet(backend + "/test/stall").second, R"({"stalled":1})");

  // Stop returns when the program has ended, so it runs aside while this thread reads the output
  // for the message about the limit.
  auto stopped = std::async(std::launch::async, [&] { return (*p)->Stop(); });  // SIGTERM, then the wait
  auto gaveUp = (*p)->WaitForLine("workers did not stop within 1 s", 30s);
  EXPECT_TRUE(gaveUp) << "the program is still waiting for its worker";
  if (!gaveUp) (*p)->Kill();
  // A program that gives up on its worker exits with 1; -1 is what Stop is expected to return when
  // the kill above ended it.
  EXPECT_EQ(stopped.get(), gaveUp ? 1 : -1);
  held.join();  // the held request ends with the program
}

}  // namespace
}  // namespace zx::collserver
