/*
 * Runs the block fetching against an in-memory server that records what it is asked for. The tests
 * set its switches for failing or corrupt addresses, short answers and refused access, call the
 * fetch functions, and then compare both the returned data and the recorded requests. The records
 * show which route a block took, which the data alone cannot, since either route returns the same
 * bytes.
 */
#include "drive/filesync_daemon/collection/block_fetch.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <map>

#include "common/hex.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {
namespace {

namespace pb = ::collection;

// Hashes on its own instead of calling the code under test, so a mistake there cannot also shift
// the expected ids.
std::string IDOf(std::string_view data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return hex::encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// A server that stores blocks by id and hands out addresses "url:<id>" unless told otherwise.
class FakeServer : public BlockTransportI {
 public:
  // The ids keep the order of the given blocks, which the store, sorted by id, would lose.
  explicit FakeServer(std::vector<std::string> blocks) {
    for (auto& b : blocks) {
      ids.push_back(IDOf(b));
      store[ids.back()] = b;
    }
  }
  Status DownloadBlocks(std::string_view id, pb::FSMessage& answer) override {
    relayed.emplace_back(id);
    auto* entry = answer.mutable_data_blocks()->add_blocks();
    entry->set_id(std::string(id));
    // Looking up an unknown id inserts an empty string, so such a request is answered with one
    // entry holding no data and not with a missing entry.
    entry->set_inline_data(store[std::string(id)]);
    if (extra_entry) answer.mutable_data_blocks()->add_blocks();
    return {};
  }
  Status DownloadBlocksDirect(const std::vector<std::string>& wanted, pb::FSMessage& answer) override {
    direct_requests.push_back(wanted);
    answer.set_status(direct_status);
    if (direct_entries == 0) return {};
    // Stops at the smaller of the two counts. The default of 1000 exceeds every list used here, so
    // each block gets an address unless a test lowers it.
    for (std::size_t i = 0; i < wanted.size() && i < direct_entries; ++i)
      answer.mutable_data_blocks()->add_blocks()->set_url("url:" + wanted[i]);
    return {};
  }
  Result<std::string> Get(std::string_view url) override {
    fetched.emplace_back(url);
    // Drops the four characters of "url:" to get back the block id that the switches and the store
    // are keyed by.
    const std::string id(url.substr(4));
    if (failing_urls.count(id)) return std::unexpected(Error("403 Forbidden"));
    if (corrupt_urls.count(id)) return std::string("garbage");
    return store[id];
  }

  std::vector<std::string> ids;
  std::map<std::string, std::string> store;
  std::vector<std::string> relayed, fetched;
  std::vector<std::vector<std::string>> direct_requests;
  pb::FSStatus direct_status = pb::OK;
  std::size_t direct_entries = 1000;
  std::set<std::string> failing_urls, corrupt_urls;
  bool extra_entry = false;
};

TEST(BlockFetch, FewBlocksGoThroughTheServer) {
  FakeServer server({"one", "two"});
  auto blocks = FetchBlocks(server.ids, server, "u");
  ASSERT_TRUE(blocks) << blocks.error().message();
  EXPECT_EQ(*blocks, (std::vector<std::string>{"one", "two"}));
  // Two blocks are below the minimum of three, so no addresses may be requested and both ids must
  // show up as relayed, in order.
  EXPECT_TRUE(server.direct_requests.empty());
  EXPECT_EQ(server.relayed, server.ids);
}

TEST(BlockFetch, ThreeOrMoreUseDirectAddressesWithFallback) {
  FakeServer server({"a", "b", "c", "d"});
  // One address fails outright and the next delivers wrong bytes, covering both reasons to fall
  // back. All four addresses are tried, and just these two blocks go through the server as well.
  server.failing_urls = {server.ids[1]};
  server.corrupt_urls = {server.ids[2]};
  auto blocks = FetchBlocks(server.ids, server, "u");
  ASSERT_TRUE(blocks) << blocks.error().message();
  EXPECT_EQ(*blocks, (std::vector<std::string>{"a", "b", "c", "d"}));
  ASSERT_EQ(server.direct_requests.size(), 1u);
  EXPECT_EQ(server.direct_requests[0], server.ids) << "one request naming all blocks in order";
  EXPECT_EQ(server.fetched.size(), 4u);
  EXPECT_EQ(server.relayed, (std::vector<std::string>{server.ids[1], server.ids[2]}));
}

TEST(BlockFetch, ShortDirectAnswersAndRefusedDirectAccess) {
  FakeServer shorter({"a", "b", "c"});
  // Three blocks but two addresses: the third has none and must go straight to the server without
  // failing the download.
  shorter.direct_entries = 2;
  ASSERT_TRUE(FetchBlocks(shorter.ids, shorter, "u"));
  EXPECT_EQ(shorter.relayed, std::vector<std::string>{shorter.ids[2]});

  FakeServer refused({"a", "b", "c"});
  // The entry count stays at its default, so this answer still carries addresses. That none is
  // fetched shows the status decides, not the presence of urls.
  refused.direct_status = pb::NO_DIRECT_ACCESS;
  ASSERT_TRUE(FetchBlocks(refused.ids, refused, "u"));
  EXPECT_TRUE(refused.fetched.empty());
  EXPECT_EQ(refused.relayed, refused.ids);

  FakeServer forbidden({"a", "b", "c"});
  forbidden.direct_status = pb::FORBIDDEN;
  // Without entries the answer holds nothing but its status, which keeps the printed message in
  // the expected error down to that one field.
  forbidden.direct_entries = 0;
  auto failed = FetchBlocks(forbidden.ids, forbidden, "u");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "cannot obtain block metadata: status: FORBIDDEN");
}

TEST(BlockFetch, ServerAnswersAreChecked) {
  FakeServer two({"a"});
  two.extra_entry = true;
  EXPECT_EQ(FetchBlockViaServer(two.ids[0], two).error().message(), "expect a single block returned from server");

  FakeServer server({"a"});
  std::string upper = server.ids[0];
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The store compares ids exactly, so the upper-case id needs its own entry; the match under test
  // is the one between the digest and the id.
  server.store[upper] = "a";
  EXPECT_EQ(*FetchBlockViaServer(upper, server), "a") << "ids compare without regard to case";

  // The data changes while the id stays, so the digest no longer fits. The error names the
  // computed digest first and the requested id second.
  server.store[server.ids[0]] = "tampered";
  auto bad = FetchBlockViaServer(server.ids[0], server);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "block hash mismatch: " + IDOf("tampered") + " / " + server.ids[0]);

  FakeServer empty({});
  // The fake answers the unknown id with one empty entry, so this reaches the hash check and not
  // the failure for an answer without blocks.
  EXPECT_EQ(FetchExportBlock("00", empty).error().message(), "block hash mismatch: " + IDOf("") + " / 00");
}

class NoBlocks : public FakeServer {
 public:
  NoBlocks() : FakeServer({}) {}
  Status DownloadBlocks(std::string_view, pb::FSMessage& answer) override {
    // Creates the block list but adds nothing to it, giving an answer that is present yet has zero
    // entries.
    answer.mutable_data_blocks();
    return {};
  }
};

TEST(BlockFetch, ExportBlockNeedsAnEntry) {
  NoBlocks server;
  EXPECT_EQ(FetchExportBlock("00", server).error().message(), "no blocks returned");
  // The counterpart with a matching entry, showing that the export read returns the data once the
  // hash agrees.
  FakeServer ok({"x"});
  EXPECT_EQ(*FetchExportBlock(ok.ids[0], ok), "x");
}

}  // namespace
}  // namespace zx::collection
