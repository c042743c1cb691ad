#pragma once

// The rows of list-lock-info, apart from the command for their tests.

#include <string>
#include <string_view>

#include "drive/cli/cmd/output.hpp"
#include "drive/cli/list_node/list_node.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/indexed_snapshot.hpp"

namespace zx::cmd {

// "2006-01-02 15:04:05" in UTC to the same layout in the local time zone; "" after an error
// record when the text is not in that layout.
std::string convertLockedAtToLocalTime(std::string_view lockedAt);

// Nothing when no file has a path; else an empty line, the header and one row per locked file,
// comma-separated unless `tab`.
void printLockInfo(const collection::IndexedSnapshot& snap, const cli::list_node::NodeTextMap& paths, stdoutWriter& w,
                   bool tab, const std::string& webAddress, const collection::ID& collID);

}  // namespace zx::cmd
