#include "drive/filesync_daemon/streamblock/stream_block.hpp"

#include <gtest/gtest.h>

#include "common/hex.hpp"

namespace zx::streamblock {
namespace {

std::string encoded(BlockEvent event) {
  std::string frame;
  EncodeBlockEvent(event, frame);
  return frame;
}

TEST(StreamBlock, EventsOnTheWire) {
  EXPECT_EQ(hex::encode(encoded(EmptyFileEvent())), "1801") << "field 3 alone";
  EXPECT_EQ(hex::encode(encoded({0, "ab", false})), "12026162") << "index 0 is not written";
  auto back = DecodeBlockEvent(encoded({2, "x", true}));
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

// A sender reuses one frame for every block and hands each block's buffer back: a shorter frame
// after a longer one holds nothing of it, and the data is still the event's.
TEST(StreamBlock, FrameReusedAndDataKept) {
  std::string frame;
  BlockEvent big{1, std::string(300, 'a'), false};
  EncodeBlockEvent(big, frame);
  EXPECT_EQ(big.data, std::string(300, 'a'));
  BlockEvent small{0, "b", true};
  EncodeBlockEvent(small, frame);
  EXPECT_EQ(hex::encode(frame), "120162" "1801");
  EXPECT_EQ(small.data, "b");
}

TEST(StreamBlock, ByteOffsets) {
  EXPECT_EQ(*BlockByteOffset(0), 0u);
  EXPECT_EQ(*BlockByteOffset(3), 3u * 2097152u);
  EXPECT_FALSE(BlockByteOffset(-1));
  EXPECT_FALSE(BlockByteOffset(std::numeric_limits<std::int64_t>::max()));
}

}  // namespace
}  // namespace zx::streamblock
