#pragma once

// Where the next snapshot page starts: the one rule every snapshot paging loop follows, so that
// no server can keep a loop reading for ever.

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace collection {
class FSMessage_Snapshot;
}  // namespace collection

namespace zx::csclient {

// The cursor of the page after this one, for a page asked from `from` that says more is coming.
// It must lie after `from`, so that no cursor comes round again, and, as a place in the change
// sequence, not past the snapshot's own sequence. Pages say nothing of how many entries are
// left, so nothing else bounds the paging.
Result<collection::SnapshotSeqCursor> NextSnapshotCursor(const collection::SnapshotSeqCursor& from,
                                                         const ::collection::FSMessage_Snapshot& page);

}  // namespace zx::csclient
