/*
 * Drives a block store through a connected test client and over plain HTTP: blocks are uploaded,
 * read back through the relay and fetched from their direct addresses, and the store's own records
 * are compared with the answers. The fixture starts a server with an empty key directory and
 * registers the store on it. It attaches no collection store through CheckAccessWith, so the
 * requests here carry no role signatures.
 */
#include "standins/collection_server/blocks_handlers.hpp"

#include <gtest/gtest.h>

#include <future>

#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "proto/collections.pb.h"
#include "standins/collection_server/server.hpp"
#include "standins/collection_server/test_client.hpp"
#include "standins/collection_server/test_http.hpp"

namespace zx::collserver {
namespace blocks_handlers_test {

using ::collection::FSMessage;
using ::collection::FSRequest;

const std::string kColl(16, 'c');

using testing::httpGet;

class Blocks : public ::testing::Test {
 protected:
  void SetUp() override {
    server = *CollectionServer::Start(KeyDirectory{});
    store = *BlockStore::Start();
    store->Register(*server);
    client = *TestClient::Connect(*server, "bob@example.test", "6f1c2a3b-0000-4000-8000-00000000d002");
  }
  // Shuts down against the order of SetUp: the handlers that Register put on the server reach into
  // the store, so the store goes last.
  void TearDown() override {
    client->Close();
    server->Stop();
    store->Stop();
  }
  // The default hash has 60 characters, the length the store accepts; a test passes another length
  // to see the upload refused.
  FSMessage upload(const std::string& id, const std::string& data, const std::string& hash = std::string(60, 'h')) {
    FSRequest r;
    r.set_method(::collection::UPLOAD_BLOCK);
    r.set_collection_id(kColl);
    r.mutable_upload()->set_block_id(id);
    r.mutable_upload()->set_data(data);
    r.mutable_upload()->set_block_size(data.size());
    r.mutable_upload()->set_hash(hash);
    return *client->Call(r);
  }
  FSMessage download(::collection::FSMethod method, std::vector<std::string> ids) {
    FSRequest r;
    r.set_method(method);
    r.set_collection_id(kColl);
    for (auto& id : ids) r.mutable_download()->add_block_ids(id);
    return *client->Call(r);
  }
  std::unique_ptr<CollectionServer> server;
  std::unique_ptr<BlockStore> store;
  std::unique_ptr<TestClient> client;
};

TEST_F(Blocks, StoresOnlyBlocksNamedByTheirHashAndServesThemBothWays) {
  std::string data = "ciphertext bytes";
  std::string id = collection::Sha256hash(data);
  EXPECT_EQ(upload(collection::Sha256hash("other"), data).status(), ::collection::MALFORMED_REQUEST);
  // The id is right in these uploads, so the refusal can come from the hash length alone; 59 and
  // 61 are the direct neighbours of the accepted 60.
  for (std::size_t hashLength : {0, 32, 59, 61})
    EXPECT_EQ(upload(id, data, std::string(hashLength, 'h')).status(), ::collection::MALFORMED_REQUEST) << hashLength;
  EXPECT_EQ(store->Count(), 0u);
  EXPECT_EQ(upload(id, data).status(), ::collection::OK);
  EXPECT_EQ(store->Count(), 1u);

  auto relay = download(::collection::DOWNLOAD_BLOCKS, {id});
  ASSERT_EQ(relay.status(), ::collection::OK);
  ASSERT_EQ(relay.data_blocks().blocks_size(), 1);
  EXPECT_EQ(relay.data_blocks().blocks(0).inline_data(), data);
  EXPECT_EQ(download(::collection::DOWNLOAD_BLOCKS, {collection::Sha256hash("none")}).status(), ::collection::NOT_FOUND);

  // An unknown id does not fail a direct request as it fails the relay read above: it keeps its
  // place in the answer, without a url.
  auto direct = download(::collection::DOWNLOAD_BLOCKS_DIRECT, {id, collection::Sha256hash("none")});
  ASSERT_EQ(direct.status(), ::collection::OK);
  ASSERT_EQ(direct.data_blocks().blocks_size(), 2);
  EXPECT_FALSE(direct.data_blocks().blocks(1).has_url());
  auto [code, body] = httpGet(direct.data_blocks().blocks(0).url());
  EXPECT_EQ(code, 200);
  EXPECT_EQ(body, data);
}

TEST_F(Blocks, ABlockSizedUploadIsKeptByteForByte) {
  // Its data is taken out of a copy of the frame it came in, not parsed; the second upload is
  // held back first, so its frame moves on while the copy may still be running.
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held back, then released" : "handled at once");
    std::string data(2 * 1024 * 1024 + 28, '\0');
    // Adding held makes the two rounds differ, and with them the block ids: at i = 5 the byte is
    // 655 >> 3 = 81 in the first round and 656 >> 3 = 82 in the second. With equal data the Get
    // below would find the first round's block.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + held) >> 3);
    const std::string id = collection::Sha256hash(data);
    if (held) {
      server->HoldRequests(::collection::UPLOAD_BLOCK);
      // The call returns once the answer is there, so it needs a thread of its own while this one
      // checks the store and releases the request.
      auto answer = std::async(std::launch::async, [&] { return upload(id, data); });
      // Two, because the first round's upload is counted as well.
      ASSERT_TRUE(server->WaitFor([&] { return server->Received(::collection::UPLOAD_BLOCK) == 2u; }));
      EXPECT_FALSE(store->Get(kColl, id).has_value());
      server->Release(::collection::UPLOAD_BLOCK);
      ASSERT_EQ(answer.get().status(), ::collection::OK);
    } else {
      ASSERT_EQ(upload(id, data).status(), ::collection::OK);
    }
    auto kept = store->Get(kColl, id);
    ASSERT_TRUE(kept.has_value());
    EXPECT_TRUE(kept->data == data);
    EXPECT_EQ(kept->blockSize, data.size());
    EXPECT_EQ(kept->hash, std::string(60, 'h'));
    auto relay = download(::collection::DOWNLOAD_BLOCKS, {id});
    ASSERT_EQ(relay.data_blocks().blocks_size(), 1);
    EXPECT_TRUE(relay.data_blocks().blocks(0).inline_data() == data);
  }
}

TEST_F(Blocks, FaultHooks) {
  std::string data = "abcdefgh";
  std::string id = collection::Sha256hash(data);
  ASSERT_EQ(upload(id, data).status(), ::collection::OK);
  auto url = download(::collection::DOWNLOAD_BLOCKS_DIRECT, {id}).data_blocks().blocks(0).url();

  store->ForbidDirect(1);
  EXPECT_EQ(httpGet(url).first, 403);
  // The single refusal was spent on the GET before, so the same address works again.
  EXPECT_EQ(httpGet(url).first, 200);

  store->CorruptBlock(id, true, true);
  EXPECT_NE(httpGet(url).second, data);
  EXPECT_NE(download(::collection::DOWNLOAD_BLOCKS, {id}).data_blocks().blocks(0).inline_data(), data);

  store->DenyDirectAccess(true);
  EXPECT_EQ(download(::collection::DOWNLOAD_BLOCKS_DIRECT, {id}).status(), ::collection::NO_DIRECT_ACCESS);
  // One request fetched the url and one was denied: a refused request is recorded too.
  EXPECT_EQ(store->DirectRequests().size(), 2u);
}

}  // namespace blocks_handlers_test
}  // namespace zx::collserver
