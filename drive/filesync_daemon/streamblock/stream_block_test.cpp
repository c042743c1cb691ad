#include "drive/filesync_daemon/streamblock/stream_block.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"

namespace zx::streamblock {
namespace {

TEST(StreamBlock, EventsOnTheWire) {
  EXPECT_EQ(hex::encode(EncodeBlockEvent(EmptyFileEvent())), "1801") << "field 3 alone";
  EXPECT_EQ(hex::encode(EncodeBlockEvent({0, "ab", false})), "12026162") << "index 0 is not written";
  auto back = DecodeBlockEvent(EncodeBlockEvent({2, "x", true}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->index, 2);
  EXPECT_EQ(back->data, "x");
  EXPECT_TRUE(back->last);
  auto empty = DecodeBlockEvent("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->index, 0);
  EXPECT_FALSE(empty->last);
  EXPECT_FALSE(DecodeBlockEvent("\x0a\x05x"));
}

TEST(StreamBlock, ByteOffsets) {
  EXPECT_EQ(*BlockByteOffset(0), 0u);
  EXPECT_EQ(*BlockByteOffset(3), 3u * 2097152u);
  EXPECT_FALSE(BlockByteOffset(-1));
  EXPECT_FALSE(BlockByteOffset(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace zx::streamblock
