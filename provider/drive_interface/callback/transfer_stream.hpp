#pragma once

// The transfer loop of one hydration over an open block stream, and the rule for where a block
// may land. Inside the callback package only.

#include <chrono>
#include <cstdint>
#include <unordered_set>

#include "common/error.hpp"
#include "common/log/logger.hpp"
#include "common/net/websocket.hpp"
#include "provider/usercontext/hydrate_jobs.hpp"

namespace zx::skyfold::callback {

// Blocks land at index × 2 MiB, so a block of another size, a repeated index or a block past
// the end would write bytes where they do not belong. Every block but the one that ends the
// file is a whole unit, none reaches past the required length, and each index comes once. What
// it keeps grows with the blocks that arrived, never with the length asked for.
class blockPlacement {
 public:
  explicit blockPlacement(std::int64_t requiredLength);
  // The block's byte offset, or why it has no place in the file.
  zx::Result<std::int64_t> admit(std::int64_t index, std::size_t length);

 private:
  std::int64_t required_;
  std::int64_t blocks_;
  std::unordered_set<std::int64_t> seen_;
};

// Closes the connection on every way out; a cancel of the job closes it at once.
zx::Status transferBlocks(net::WsConnection& conn, usercontext::HydrateJob& job, const zx::log::Entry& logEntry,
                          std::chrono::steady_clock::time_point start);

}  // namespace zx::skyfold::callback
