#pragma once

// Snapshot reads: one page, a whole collection or a directory subtree paged into one indexed
// snapshot, a subscription from a cursor, and the block lists the server leaves out of pages.
// The operations themselves are members of Client (client.hpp); this header holds the request
// options and the progress-message format they share.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace collection {
class FSRequest;
}  // namespace collection

namespace zx::csclient {

using SnapshotProgressFunc = std::function<void(const std::string&)>;

// What snapshot options act on: the request being built (nullptr when the options are only
// inspected) and the progress function.
struct snapshotRequestOptions {
  ::collection::FSRequest* req = nullptr;
  SnapshotProgressFunc progress;
};
using SnapshotRequestOption = std::function<void(snapshotRequestOptions&)>;

// Puts the trace text's bytes in the request's id field, which the server logs with it.
SnapshotRequestOption WithTraceID(std::string trace);
SnapshotRequestOption WithSnapshotProgress(SnapshotProgressFunc fn);

// Entries per page when the caller names no limit.
inline constexpr std::uint64_t kSnapshotDefaultPageLimit = 5000;

// The request id the options would set (first 16 bytes of the trace, zero-padded), if any.
std::optional<collection::ID> snapshotRequestIDFromOptions(const std::vector<SnapshotRequestOption>& opts);

// A progress message that carries an elapsed time: 0x1F "elapsed:" <nanoseconds> ":" <text>.
std::string snapshotProgressWithElapsed(std::chrono::nanoseconds elapsed, std::string_view text);

struct SnapshotProgress {
  std::string message;
  std::chrono::nanoseconds elapsed{0};
  bool hasElapsed = false;
};
// The text without prefix and time, and the time; a message without a readable time comes
// back unchanged with hasElapsed false.
SnapshotProgress ParseSnapshotProgressWithElapsed(std::string_view message);

// Fails when a page says more is coming but its cursor does not lie after the one it was
// asked from: following it would read the same pages for ever.
Status checkSnapshotCursorAdvances(const collection::SnapshotSeqCursor& from,
                                   const collection::SnapshotSeqCursor& next);

}  // namespace zx::csclient
