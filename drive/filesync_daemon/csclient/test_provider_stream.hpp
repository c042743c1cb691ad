#pragma once

// The provider's side of a block stream in tests: every block event of one file put together
// in place, until the last one.

#include <cstddef>
#include <string>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/net/websocket.hpp"
#include "proto/stream_block.pb.h"

namespace zx::csclient::testing {

inline Result<std::string> ReceiveStreamedFile(net::WsConnection& provider, std::size_t size, std::size_t blockSize) {
  std::string got(size, '\0');
  for (bool last = false; !last;) {
    auto m = provider.read_message();
    if (!m) return std::unexpected(m.error());
    ::filesync_daemon::StreamBlockEvent e;
    if (!e.ParseFromString(m->data)) return fail("not a block event");
    const auto at = static_cast<std::size_t>(e.block_offset()) * blockSize;
    if (at + e.block_data().size() > got.size()) return fail(fmt::format("block {} lies past the end", e.block_offset()));
    got.replace(at, e.block_data().size(), e.block_data());
    last = e.is_last_block();
  }
  return got;
}

}  // namespace zx::csclient::testing
