#pragma once

// A file's blocks re-cut into the stream's 2 MiB units, for files whose server blocks have
// another size: the receiver places event i at i × 2 MiB, whatever the server's block list says.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "drive/filesync_daemon/streamblock/stream_block.hpp"

namespace zx::streamblock {

class StreamUnits {
 public:
  // Takes a block's plaintext at its byte position in the file, in any order; `final` marks the
  // file's last block, whose end is the end of the file.
  void Add(std::int64_t position, std::string plain, bool final);
  // The next unit in order once all its bytes are there: unit i holds the bytes from i × 2 MiB,
  // the last one shorter and flagged last.
  std::optional<BlockEvent> Next();

 private:
  std::map<std::int64_t, std::string> pieces_;  // by byte position
  std::optional<std::int64_t> size_;
  std::int64_t next_ = 0;
};

}  // namespace zx::streamblock
