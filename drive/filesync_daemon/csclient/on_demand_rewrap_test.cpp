/*
 * Exercises reads of a file whose read key is still wrapped for the collection root although its
 * folder has since become an ACL node with keys of its own. Such a read must return the content at
 * once and start a background rewrap that moves the key to the folder's node. The fixture builds
 * the stale file, a second client and a log capture; the tests then read through the download
 * path, the block streamer or the key resolution itself. The rewrap runs apart from the read, so
 * the tests wait for its closing log message before they check its outcome.
 */
#include "drive/filesync_daemon/csclient/on_demand_rewrap.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "common/channel.hpp"
#include "common/net/websocket.hpp"
#include "common/test_wait.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/block_streamer.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/test_log_capture.hpp"
#include "drive/filesync_daemon/csclient/test_provider_stream.hpp"
#include "drive/filesync_daemon/csclient/test_stale_tree.hpp"

namespace zx::csclient {
namespace {

namespace pb = ::collection;

// A file written by alice's first client under the root, left stale when its folder became an
// ACL node, and read by another client of hers.
class OnDemandRewrap : public testing::StaleTreeFixture {
 protected:
  // The order makes the file stale: it is written while the folder has no ACL node, and
  // makeACLNode comes afterwards. The log capture goes in last, so messages logged during the
  // set-up are not counted.
  void SetUp() override {
    StaleTreeFixture::SetUp();
    // A fatal failure in the base returns from the base's SetUp alone, so without this check the
    // set-up would go on with a half-built tree.
    if (HasFatalFailure()) return;
    file = mkfile(node, nodeKey, upload(content), version);
    ASSERT_FALSE(HasFailure());
    nodeKeys = makeACLNode(node, nodeKey);
    reader = connect(alice->GetUserID());
    ASSERT_TRUE(reader);
    log = testing::LogCapture::Install();
  }
  void TearDown() override {
    // The capture is null when SetUp stopped before installing it.
    if (log) log->Uninstall();
    StaleTreeFixture::TearDown();
  }

  // Opens the download and reads its stream to the end, so an error can come from resolving the
  // keys as well as from the blocks.
  Result<std::string> download() {
    const auto& u = user(alice->GetUserID());
    auto r = DownloadFileWithRewrapClient(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID), *v2,
                                          file, "trace-d", pb::FSRequest_DownloadBlocks::VIEW, reader.get());
    if (!r) return std::unexpected(r.error());
    return testing::ReadToEnd(**r);
  }
  std::size_t count(std::string_view message) const { return log->Messages(message).size(); }
  // Accepts failure as an end too, so a failed rewrap stops the wait at once; the count of
  // completed messages then tells the two apart.
  bool rewrapEnded() const {
    return count("async single-node rewrap completed") + count("async single-node rewrap failed") > 0;
  }
  // Asks the server afresh which node's key wraps the file's read key. The result is the raw id,
  // to be compared with ID::str() and not with the UUID text. A failed fetch is recorded and gives
  // an empty string, so the test can go on.
  std::string serverReadKeyNode() {
    auto f = alice->FetchFileV2(v2ID, file, v2->Keys->AccessKey(-1), false);
    EXPECT_TRUE(f.has_value());
    return f ? f->read_key_node_id() : std::string();
  }

  // 3003 bytes whose last three differ from the rest, so a lost or shifted tail shows in the
  // comparison.
  const std::string content = std::string(3000, 'r') + "end";
  collection::Version version = testing::NewTestVer();
  ID file;
  std::shared_ptr<collection::ACLPermission> nodeKeys;
  std::shared_ptr<Client> reader;
  std::shared_ptr<testing::LogCapture> log;
};

TEST_F(OnDemandRewrap, AStaleFileReadsAtOnceAndIsRewrappedOnceInTheBackground) {
  // The precondition of the whole test: the server still has the root as read key node, otherwise
  // no rewrap would be due.
  ASSERT_EQ(serverReadKeyNode(), v2Root.str());
  auto got = download();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return rewrapEnded(); }));
  EXPECT_EQ(count("async single-node rewrap completed"), 1u);
  auto triggered = log->Messages("triggering async single-node rewrap");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(*triggered[0].TextField("reason"), "stale_read_key_node_id");
  EXPECT_EQ(*triggered[0].TextField("targetNodeType"), "FILE");
  // Log fields carry ids as UUID text, unlike the raw ids in the server's record.
  EXPECT_EQ(*triggered[0].TextField("requestedReadKeyNodeID"), v2Root.UUID());
  EXPECT_EQ(server->Received(pb::BULK_UPDATE), 1u);
  EXPECT_EQ(serverReadKeyNode(), node.str());

  // No longer stale: the next read starts nothing and still reads the same bytes.
  got = download();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, content);
  // The captured log is cumulative, so a count that is still 1 means the second read added no
  // trigger.
  EXPECT_EQ(count("triggering async single-node rewrap"), 1u);
  EXPECT_FALSE(log->Mentions(content));
}

TEST_F(OnDemandRewrap, TwoReadsAtOnceStartOneRewrap) {
  // The rewrap's update waits unapplied, so however the reads are scheduled both find the file stale.
  server->HoldRequests(pb::BULK_UPDATE);
  auto first = std::async(std::launch::async, [&] { return download(); });
  auto second = std::async(std::launch::async, [&] { return download(); });
  // Both reads finish while the update is still held back, which shows that a read does not wait
  // for the rewrap.
  for (auto* f : {&first, &second}) {
    auto got = f->get();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
  }
  ASSERT_TRUE(server->WaitFor([&] { return server->Received(pb::BULK_UPDATE) == 1u; }));
  EXPECT_EQ(count("triggering async single-node rewrap"), 1u);
  // One read starts the rewrap and the other finds it running. Both counts are taken before
  // Release, while the rewrap cannot have finished.
  EXPECT_EQ(count("async single-node rewrap already in flight"), 1u);
  server->Release(pb::BULK_UPDATE);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return rewrapEnded(); }));
  EXPECT_EQ(count("async single-node rewrap completed"), 1u);
  // Still one update after the release: the second read's trigger was dropped, not queued.
  EXPECT_EQ(server->Received(pb::BULK_UPDATE), 1u);
  EXPECT_EQ(serverReadKeyNode(), node.str());
}

TEST_F(OnDemandRewrap, AStaleFileStreamsToTheProviderAndIsRewrapped) {
  std::shared_ptr<const collection::CollectionI> cached = v2;
  collection::GetCollFunc cache = [&](const ID&) -> Result<std::shared_ptr<const collection::CollectionI>> {
    return cached;
  };
  // Port 0 lets the system pick a free port, which the dial below asks the listener for.
  auto listener = *net::ws_listen("127.0.0.1", 0);
  Channel<Error> errs(1);
  std::promise<void> finished;
  listener->handle("/stream_blocks", [&](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo&) {
    auto cc = with_cancel(Context::background());
    BlockStreamer streamer(cc.ctx, cc.cancel, "req-1", conn);
    BlockDownloadAndStreaming(cc.ctx, errs, v2ID, file, version, *reader, cache, "t", streamer);
    finished.set_value();
  });
  auto provider = *net::ws_dial(fmt::format("ws://127.0.0.1:{}/stream_blocks", listener->port()), {});
  auto got = testing::ReceiveStreamedFile(*provider, content.size(), 1024);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(provider->write_message(net::kWsText, "done"));
  // The handler uses this test's locals by reference, so it must have finished before the listener
  // stops and those locals go away.
  finished.get_future().wait();
  listener->stop();
  EXPECT_EQ(*got, content);
  EXPECT_EQ(errs.size(), 0u);
  ASSERT_TRUE(zx::testing::WaitFor([&] { return rewrapEnded(); }));
  EXPECT_EQ(count("async single-node rewrap completed"), 1u);
  EXPECT_EQ(serverReadKeyNode(), node.str());
}

// The resolution on its own: what it refuses and when it starts a rewrap.
TEST_F(OnDemandRewrap, ResolutionRefusalsAndTriggers) {
  const auto wrapped = *collection::WrapFSK("dir key", *rootReader.Public());
  // The maintainer node is a fresh id that the ACL tree does not hold, so the call is refused
  // although the wrapped key itself could be opened.
  auto missing = resolveReadKeysWithOnDemandRewrap(*reader, *v2, alice->GetUserID(), file, pb::FILE,
                                                   testing::NewTestID(), ID{}, &wrapped, "t");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(collection::ErrMaintainerACLNodeMissing));

  // Nobody's keys open it: the first unwrap's error.
  const auto stranger = *collection::NewKey(0);
  const auto lost = *collection::WrapFSK("dir key", *stranger.Public());
  auto unopened = resolveReadKeysWithOnDemandRewrap(*reader, *v2, alice->GetUserID(), file, pb::FILE, node, ID{},
                                                    &lost, "t");
  ASSERT_FALSE(unopened);

  // Current and readable: nothing to do.
  const auto underNode = *collection::WrapFSK("dir key", *nodeKeys->ReaderKey(-1)->Public());
  auto fine = resolveReadKeysWithOnDemandRewrap(*reader, *v2, alice->GetUserID(), node, pb::DIR, node, ID{},
                                                &underNode, "t");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->plaintext, "dir key");
  // The count covers the two refusals above as well: neither of them started a rewrap.
  EXPECT_EQ(count("triggering async single-node rewrap"), 0u);

  // Labelled current but wrapped for the root: the fallback opens it and a rewrap starts.
  auto recovered = resolveReadKeysWithOnDemandRewrap(*reader, *v2, alice->GetUserID(), file, pb::FILE, node, node,
                                                     &wrapped, "t");
  ASSERT_TRUE(recovered) << recovered.error().message();
  // readKeyNodeID is the node the key belongs under, actualReadKeyNodeID the one whose key really
  // opened it; the difference between them is what the rewrap removes.
  EXPECT_EQ(recovered->readKeyNodeID, node);
  EXPECT_EQ(recovered->actualReadKeyNodeID, v2Root);
  EXPECT_EQ(recovered->plaintext, "dir key");
  ASSERT_TRUE(zx::testing::WaitFor([&] { return rewrapEnded(); }));
  auto triggered = log->Messages("triggering async single-node rewrap");
  ASSERT_EQ(triggered.size(), 1u);
  EXPECT_EQ(*triggered[0].TextField("reason"), "read_key_node_unwrap_failed");
  EXPECT_EQ(*triggered[0].TextField("actualReadKeyNodeID"), v2Root.UUID());

  // Without a client only the trigger's refusal is logged.
  triggerAsyncSingleNodeRewrap(nullptr, *v2, file, pb::FILE, node, v2Root, v2Root, "t", "stale_read_key_node_id");
  EXPECT_EQ(count("cannot trigger async single-node rewrap: websocket is nil"), 1u);
}

}  // namespace
}  // namespace zx::csclient
