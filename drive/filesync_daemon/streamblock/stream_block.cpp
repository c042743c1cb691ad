#include "drive/filesync_daemon/streamblock/stream_block.hpp"

#include <limits>

#include <fmt/format.h>

#include "proto/stream_block.pb.h"

namespace zx::streamblock {

void EncodeBlockEvent(BlockEvent& event, std::string& frame) {
  filesync_daemon::StreamBlockEvent e;
  e.set_block_offset(event.index);
  e.set_block_data(std::move(event.data));
  e.set_is_last_block(event.last);
  e.SerializeToString(&frame);
  event.data = std::move(*e.mutable_block_data());
}

Result<BlockEvent> DecodeBlockEvent(std::string_view frame) {
  filesync_daemon::StreamBlockEvent e;
  if (!e.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) return fail("decode stream block event");
  return BlockEvent{e.block_offset(), e.block_data(), e.is_last_block()};
}

BlockEvent EmptyFileEvent() { return BlockEvent{0, {}, true}; }

Result<std::uint64_t> BlockByteOffset(std::int64_t index) {
  if (index < 0 || static_cast<std::uint64_t>(index) > std::numeric_limits<std::uint64_t>::max() / kBlockSize)
    return fail(fmt::format("invalid block index {}", index));
  return static_cast<std::uint64_t>(index) * kBlockSize;
}

}  // namespace zx::streamblock
