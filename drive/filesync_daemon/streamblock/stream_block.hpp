#pragma once

// One block of a file on the local block stream: one binary WebSocket frame per block, in the
// order the downloads finish; the event that completes the file carries the last-block flag;
// the receiver answers "done" after it.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::streamblock {

inline constexpr std::uint64_t kBlockSize = 2'097'152;
inline constexpr std::string_view kDoneAnswer = "done";

struct BlockEvent {
  std::int64_t index = 0;  // the block's index in the file, from 0
  std::string data;        // decrypted contents
  bool last = false;
};

// The event's frame, written into `frame`, whose room is reused from block to block. The block's
// data is copied only by the encoding and stays with the event, so that a sender can hand its
// buffer back for the next block.
void EncodeBlockEvent(BlockEvent& event, std::string& frame);
Result<BlockEvent> DecodeBlockEvent(std::string_view frame);

// The single event of a file without blocks.
BlockEvent EmptyFileEvent();

// Where a block's data starts in the file: index × 2 MiB. A negative index, or one whose
// offset does not fit 64 bits, is refused rather than written somewhere else.
Result<std::uint64_t> BlockByteOffset(std::int64_t index);

}  // namespace zx::streamblock
