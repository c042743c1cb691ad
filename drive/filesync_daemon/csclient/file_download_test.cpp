#include "drive/filesync_daemon/csclient/file_download.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>

#include "common/channel.hpp"
#include "common/net/websocket.hpp"
#include "drive/filesync_daemon/csclient/block_streamer.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/test_provider_stream.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {
namespace {

// A file stored by one client and read back through a download's own private client.
class FileDownload : public testing::StandInCollectionWithBlocks {
 protected:
  // EXPECT rather than ASSERT, since gtest's fatal assertions cannot be used in a function that
  // returns a value. After a failed upload the id and version still come back, so the caller
  // carries on inside a test already marked as failed.
  std::pair<ID, collection::Version> store(const std::string& content) {
    auto cancel = with_cancel(Context::background());
    auto src = fsutil::FileSource::FromBytes(content);
    ID id = testing::NewTestID();
    collection::Version v = testing::NewTestVer();
    auto f = CreateFileWithUploadBlocks(cancel, *alice, collID.view(), id.view(), *keys->ReaderKey(-1), writeKeys,
                                        root.view(), "", v.view(), rootKey, id.UUID(), src, "t", "", nullptr);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    return {id, v};
  }
};

TEST_F(FileDownload, WholeFilesAndVersionsReadBackByteIdentical) {
  const auto& u = user("alice@example.test");
  // A fixed seed gives the same bytes on every run, so a mismatch can be reproduced.
  std::mt19937 gen(5);
  // An empty file, a single byte, and 3145735 bytes, a length that is not a multiple of any large
  // power of two, so the last piece is a partial one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t(3 * 1024 * 1024 + 7)}) {
    SCOPED_TRACE(size);
    std::string content(size, '\0');
    for (auto& c : content) c = static_cast<char>(gen());
    auto [id, version] = store(content);

    auto whole = DownloadFileWithRewrapClient(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID),
                                              *coll, id, "t", ::collection::FSRequest_DownloadBlocks::VIEW, nullptr);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_NE((*whole)->Client_.get(), alice.get());
    auto got = testing::ReadToEnd(**whole);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
    EXPECT_TRUE((*whole)->Client_->Stopped());  // reading to the end stopped the private client
    // The download leaves its content in a file on disk under a directory of its own; removing the
    // parent takes both away before the next size.
    std::filesystem::remove_all(std::filesystem::path((*whole)->Reader->Name()).parent_path());

    // The same content again, this time named by collection id and exact version instead of
    // through a loaded collection.
    auto one = DownloadFileVersion(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID), collID, id,
                                   version, "t", ::collection::FSRequest_DownloadBlocks::DOWNLOAD_TO_ZEMBRIX);
    ASSERT_TRUE(one.has_value()) << one.error().message();
    got = testing::ReadToEnd(**one);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, content);
    std::filesystem::remove_all(std::filesystem::path((*one)->Reader->Name()).parent_path());
  }
  // Counted over all sizes and both ways of downloading: the reader keys at hand were enough each
  // time.
  EXPECT_EQ(server->Received(::collection::ACL_KEY_HISTORY), 0u);
}

// The provider's whole job: one stored version streamed over a real loopback WebSocket, and
// each failing step reported on the error channel with what it was about. The file has more
// blocks than the stream keeps ready, so workers wait for room and reuse the sent blocks' buffers.
TEST_F(FileDownload, AStoredVersionStreamsToTheProviderOrSaysWhyNot) {
  std::mt19937 gen(9);
  std::string content(9 * 2 * 1024 * 1024 + 11, '\0');
  for (auto& c : content) c = static_cast<char>(gen());
  auto [id, version] = store(content);
  std::shared_ptr<const collection::CollectionI> cached = coll;
  const ID emptied = testing::NewTestID();
  // Gives the three outcomes a lookup can have: a collection, success holding a null pointer, and
  // an error. The second must be reported like the third, not dereferenced.
  collection::GetCollFunc cache = [&](const ID& wanted) -> Result<std::shared_ptr<const collection::CollectionI>> {
    if (wanted == collID) return cached;
    if (wanted == emptied) return std::shared_ptr<const collection::CollectionI>();
    return fail("not in the cache");
  };

  // Port 0 lets the system pick a free port, which run reads back from the listener.
  auto listener = *net::ws_listen("127.0.0.1", 0);
  struct Job {
    ID coll;
    ID file;
    collection::Version version;
  };
  // Room for one matters in both channels: run queues its job before the connection that will
  // receive it exists, and the handler reports its error while the test is still waiting on
  // finished.
  Channel<Job> jobs(1);
  Channel<Error> errs(1);
  std::promise<void> finished;
  listener->handle("/stream_blocks", [&](std::shared_ptr<net::WsConnection> conn, const net::WsRequestInfo&) {
    auto job = jobs.receive();
    auto cc = with_cancel(Context::background());
    BlockStreamer streamer(cc.ctx, cc.cancel, "req-1", conn);
    BlockDownloadAndStreaming(cc.ctx, errs, job->coll, job->file, job->version, *alice, cache, "t", streamer);
    finished.set_value();
  });
  auto run = [&](Job job) {
    // A promise can be fulfilled once and its future taken once, so each job needs a new one, in
    // place before the dial lets the handler reach set_value.
    finished = {};
    EXPECT_TRUE(jobs.send(job));
    return *net::ws_dial(fmt::format("ws://127.0.0.1:{}/stream_blocks", listener->port()), {});
  };

  auto provider = run({collID, id, version});
  // The content is 18874379 bytes: nine pieces of 2097152 bytes and a last one of 11.
  auto got = testing::ReceiveStreamedFile(*provider, content.size(), 2 * 1024 * 1024);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(provider->write_message(net::kWsText, "done"));
  // Waiting for the job to end before looking at errs means an error reported late in the job is
  // counted too.
  finished.get_future().wait();
  EXPECT_EQ(*got, content);
  EXPECT_EQ(errs.size(), 0u);

  struct Case {
    const char* name;
    Job job;
    // Compared as a prefix. The first case makes its collection id in place and so cannot repeat
    // it here; the other two also check which id the message names.
    std::string want;
  } cases[] = {
      {"collection not cached", {testing::NewTestID(), id, version}, "fetchCollection failed for collID "},
      {"cache gives no collection", {emptied, id, version}, "fetchCollection failed for collID " + emptied.UUID()},
      {"no such version", {collID, id, testing::NewTestVer()}, "fetchFileAndReaderKeys failed for file " + id.UUID()},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = run(c.job);
    finished.get_future().wait();
    // The job has ended, so its error is already queued; a job that reported none fails the next
    // assertion instead of blocking.
    auto err = errs.try_receive();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message().rfind(c.want, 0), 0u) << err->message();
  }
  listener->stop();
}

TEST_F(FileDownload, FailuresInsideTheCallStopThePrivateClient) {
  const auto& u = user("alice@example.test");
  // A baseline, because the fixture's own connections are open too. The server notices a closed
  // connection only after a while, hence the wait below.
  auto before = server->OpenConnections();
  auto missing = DownloadFileVersion(config, u.id, u.key, std::make_shared<DeviceKey>(u.device, u.deviceID), collID,
                                     testing::NewTestID(), testing::NewTestVer(), "t",
                                     ::collection::FSRequest_DownloadBlocks::VIEW);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(server->WaitFor([&] { return server->OpenConnections() == before; }));
}

// Only a first block whose key version the reader keys lack asks the server for the history.
TEST_F(FileDownload, MissingReaderKeyVersionsAskForTheNodesHistory) {
  auto node = *collection::NewACLPermission();
  auto v2 = init(*alice, 2, "Shared", node.get()).AsCollectionV2();
  // Holds version 1 alone, so of the versions below 1 is found and 7 is not. The largest 64-bit
  // value has no entry either, yet stands for the newest key and must not cause a request.
  collection::PermissionRoleKey readerKeys{{1, *node->ReaderKey(-1)}};
  struct Case {
    const char* name;
    std::optional<std::uint64_t> firstKeyVersion;  // none: no blocks
    bool asks;
  } cases[] = {{"no blocks", std::nullopt, false},
               {"newest", ~std::uint64_t{0}, false},
               {"present", 1, false},
               {"absent", 7, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::collection::FSMessage_File file;
    if (c.firstKeyVersion) file.add_data()->mutable_wrapped_key()->set_key_version(*c.firstKeyVersion);
    auto before = server->Received(::collection::ACL_KEY_HISTORY);
    auto got = loadMissingFileReaderKeyHistory(*alice, *v2, file, readerKeys, v2->EffectiveRootDir.ID);
    // The difference is taken per case, since the server's counter runs on across the loop.
    EXPECT_EQ(server->Received(::collection::ACL_KEY_HISTORY) - before, c.asks ? 1u : 0u);
    if (!c.asks) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      // The keys passed in come back as they were, with their one entry. For the asking case just
      // the request is checked, not the answer.
      EXPECT_EQ(got->size(), 1u);
    }
  }
  const auto asked = sent(::collection::ACL_KEY_HISTORY);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].acl_key_history().acl_node_id(), v2->EffectiveRootDir.ID.str());
  EXPECT_EQ(asked[0].acl_key_history().acl_role(), ::collection::Node_ACLRole_READER);
}

}  // namespace
}  // namespace zx::csclient
