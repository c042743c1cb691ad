/*
 * Tests the block ranges, the three kinds of source and the change detection. The same reads run
 * over each kind of source and must give the same bytes and end flags. Detection is tested first
 * with XOR keys, which let Blocks build server blocks by simple arithmetic, and then with
 * generated role keys, so that the overload taking a PermissionRoleKey is run as well.
 */
#include "drive/filesync_daemon/fsutil/blocks.hpp"

#include <gtest/gtest.h>

#include "common/digest.hpp"
#include "platform/fs/testing.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "proto/collections.pb.h"

namespace zx::fsutil {
namespace {

namespace pfs = zx::platform::fs;

// The cases sit on the edges: no bytes, less than a block, exactly one, exactly two, and two plus
// one byte.
TEST(BlockRanges, Table) {
  struct Case {
    std::int64_t size, block;
    std::vector<BlockRange> want;
  };
  const std::int64_t M2 = 2097152;
  for (const auto& c : std::vector<Case>{
           {0, M2, {}},
           {5, M2, {{0, 5, 0}}},
           {M2, M2, {{0, M2, 0}}},
           {2 * M2, M2, {{0, M2, 0}, {M2, 2 * M2, 1}}},
           {2 * M2 + 1, M2, {{0, M2, 0}, {M2, 2 * M2, 1}, {2 * M2, 2 * M2 + 1, 2}}},
           {10, 3, {{0, 3, 0}, {3, 6, 1}, {6, 9, 2}, {9, 10, 3}}},
       }) {
    auto got = ComputeBlockRanges(c.size, c.block);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.size;
  }
  // The size is 4194305, so the third range runs from 4194304 to 4194305 and holds one byte.
  EXPECT_EQ((*ComputeBlockRanges(2 * M2 + 1, M2))[2].Size(), 1);
  EXPECT_FALSE(ComputeBlockRanges(10, 0));
}

// Reads through a FileSource over its own string, so a form source gets the same offset and end
// rules as bytes in memory.
class MemForm : public FormFileContent {
 public:
  explicit MemForm(std::string d) : d_(std::move(d)) {}
  Result<ReadResult> ReadAt(std::span<char> p, std::int64_t off) const override {
    return FileSource::FromBytes(d_).ReadAt(p, off);
  }

 private:
  std::string d_;
};

TEST(FileSourceTest, ThreeInputsReadAlike) {
  pfs::testing::TempVolumes v;
  v.Put("r/f", "hello world");
  auto file = pfs::Open(R"(C:\r\f)", pfs::kRead);
  ASSERT_TRUE(file);
  MemForm form("hello world");
  // FileSize of a form source returns this declared number without looking at the content, so it
  // has to match the length of "hello world".
  FormFileHeader header{"f", 11};
  std::vector<FileSource> sources{FileSource::FromFile(*file), FileSource::FromBytes("hello world"),
                                  FileSource::FromForm(header, form)};
  for (const auto& s : sources) {
    EXPECT_EQ(*s.FileSize(), 11) << s.InputType;
    BlockChunker chunker(s);
    auto a = chunker.NextBytes(6);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->bytes, "hello ");
    EXPECT_FALSE(a->eof);
    // Ten bytes are asked for at offset 6 of 11. Five come back, so the offset ends at 11, not 16,
    // and the short read clears HasNext.
    auto b = chunker.NextBytes(10);
    EXPECT_EQ(b->bytes, "world");
    EXPECT_TRUE(b->eof);
    EXPECT_FALSE(chunker.HasNext());
    EXPECT_EQ(chunker.Offset(), 11);
  }
  EXPECT_EQ(sources[0].ReaderStat()->size, 11);
  EXPECT_EQ(sources[1].ReaderStat().error().message(), "undefine for ByteReader type");
  EXPECT_EQ(sources[2].ReaderStat().error().message(), "undefine for FormFile type");
  // A negative offset is an error, while one past the end is a successful read of 0 bytes.
  char buf[4];
  EXPECT_FALSE(sources[1].ReadAt(buf, -1));
  EXPECT_EQ(sources[1].ReadAt(buf, 50)->n, 0u);
  FileSource odd;
  odd.InputType = "Pipe";
  EXPECT_EQ(odd.FileSize().error().message(), "undefine input type: Pipe");
}

// Stand-in key operations: the "wrapped" key is the key itself, and a hash is encrypted by
// XOR with the key; a wrapped key "bad" cannot be unwrapped.
class XorKeys : public BlockHashKeys {
 public:
  Result<std::string> UnwrapFileKey(const ::collection::FSWrappedKey& w) const override {
    if (w.wrapped_key() == "bad") return fail("no reader key");
    return w.wrapped_key();
  }
  Result<std::string> DecryptHash(std::string_view key, std::string_view enc) const override {
    std::string out(enc);
    // XOR undoes itself, so Blocks calls this same method to encrypt. The key must not be empty
    // when there are bytes to process, because of the modulo.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= key[i % key.size()];
    return out;
  }
};

// Server blocks for content cut at the given sizes.
google::protobuf::RepeatedPtrField<::collection::FSMessage_Block> Blocks(
    std::string_view content, std::vector<std::size_t> sizes, bool withHash = true) {
  google::protobuf::RepeatedPtrField<::collection::FSMessage_Block> out;
  std::size_t off = 0;
  for (auto n : sizes) {
    auto* b = out.Add();
    b->set_id("block" + std::to_string(out.size()));
    b->mutable_wrapped_key()->set_wrapped_key("k3y");
    b->set_block_size(n);
    // The hash is taken over the plain part and then encrypted, the reverse of the order in which
    // the comparison undoes it.
    if (withHash) b->set_hash(*XorKeys().DecryptHash("k3y", digest::sha256(content.substr(off, n))));
    off += n;
  }
  return out;
}

TEST(DetectChanges, Table) {
  XorKeys keys;
  std::string server = "0123456789abcdef";
  // The 16 bytes are cut as 0-6, 6-12 and 12-16. The case with one differing byte changes the last
  // one, so two blocks must match before the third shows the change. The shorter and longer cases,
  // 10 and 19 bytes, are settled by size alone.
  auto blocks = Blocks(server, {6, 6, 4});
  auto badKey = blocks;
  // Only the second block is spoilt, so the first one still compares equal before the key failure
  // decides the result.
  badKey[1].mutable_wrapped_key()->set_wrapped_key("bad");
  struct Case {
    const char* what;
    google::protobuf::RepeatedPtrField<::collection::FSMessage_Block> blocks;
    std::string local;
    bool changed;
  };
  for (const auto& c : std::vector<Case>{
           {"same content", blocks, server, false},
           {"one byte differs", blocks, "0123456789abcdeF", true},
           {"local shorter", blocks, "0123456789", true},
           {"local longer (appended data)", blocks, server + "new", true},
           {"no server blocks, empty local", {}, "", false},
           {"no server blocks, local data", {}, "x", true},
           {"legacy blocks without hash", Blocks(server, {16}, false), server, true},
           {"key cannot be unwrapped", badKey, server, true},
       }) {
    EXPECT_EQ(DetectFileBlockChanges(keys, c.blocks, FileSource::FromBytes(c.local), "u1", "t"),
              c.changed)
        << c.what;
  }
  // Over a real file as well.
  pfs::testing::TempVolumes v;
  v.Put("r/f", server);
  auto f = pfs::Open(R"(C:\r\f)", pfs::kRead);
  EXPECT_FALSE(DetectFileBlockChanges(keys, blocks, FileSource::FromFile(*f), "u1", "t"));
}

// With real role keys: the file key is wrapped for the role and each block's hash encrypted
// with the file key, as uploads store them.
TEST(DetectChanges, WithRoleKeys) {
  collection::PermissionRoleKey role, other;
  // Both roles file their key under 0, so they differ in the key itself and not in the number it
  // is found by.
  role.emplace(0, *collection::NewKey(0));
  other.emplace(0, *collection::NewKey(0));
  std::string fileKey = *collection::NewFileKey("u1");
  std::string content = "first block|second";
  google::protobuf::RepeatedPtrField<::collection::FSMessage_Block> blocks;
  // The cut at 12 falls just after the bar, giving "first block|" and "second".
  for (std::string_view part : {std::string_view(content).substr(0, 12), std::string_view(content).substr(12)}) {
    auto* b = blocks.Add();
    b->set_id("b");
    *b->mutable_wrapped_key() = *collection::WrapFSK(fileKey, *role.at(0).Public());
    b->set_block_size(part.size());
    b->set_hash(*collection::EncryptBlock(fileKey, digest::sha256(part), "u1"));
  }
  EXPECT_FALSE(DetectFileBlockChanges(role, blocks, FileSource::FromBytes(content), "u1", "t"));
  // The changed text is also 18 bytes long, so it passes the size check and only the second
  // block's hash can reveal it.
  EXPECT_TRUE(DetectFileBlockChanges(role, blocks, FileSource::FromBytes("first block|secon!"), "u1", "t"));
  // The content is the same, but the other role's key cannot give a matching hash, and what cannot
  // be compared counts as changed.
  EXPECT_TRUE(DetectFileBlockChanges(other, blocks, FileSource::FromBytes(content), "u1", "t"));
}

}  // namespace
}  // namespace zx::fsutil
