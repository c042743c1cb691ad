#pragma once

// The cloud-files program's new files and new versions, run as one attempt of a cloud-file job:
// the file on disk must still be the one the program described (same modification time), and
// an update never lands on a file another user has locked.

#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::csclient {

inline constexpr std::string_view ErrFileLockedByAnotherUser =
    "File is locked by another user, rejecting the update job";

// A modification time as the program states it: UTC, whole seconds, "Z".
std::string ModificationTimeText(std::int64_t mtimeNanoseconds);

Status UploadSkyfoldFile(const Cancellable& cancel, const ID& collID, const ID& dirID, const ID& fileID,
                         const collection::Version& fileVersion, CSClientI& ws, const std::string& filePath,
                         const std::string& trace, const std::string& lastModificationDate,
                         collection::ProgressBar* bar, const collection::GetCollFunc& getCollCache,
                         const std::vector<CallOption>& opts = {});

Status UpdateSkyfoldFile(const Cancellable& cancel, const ID& collID, const ID& fileID,
                         const collection::Version& fileVersion, CSClientI& ws, const std::string& filePath,
                         const std::string& trace, const std::string& lastModificationDate,
                         collection::ProgressBar* bar, const collection::GetCollFunc& getCollCache,
                         const logging::Entry& logEntry, const std::vector<CallOption>& opts = {});

Result<collection::Entry> CreateCloudFileWithUploadBlocks(
    const Cancellable& cancel, CSClientI& ws, const ID& collID, const ID& dirID, const ID& fileID,
    const collection::Version& fileVersion, const std::string& filename, const fsutil::Readable& fileSrc,
    const std::string& trace, const std::string& lastModificationDate, collection::ProgressBar* bar,
    const collection::GetCollFunc& getCollCache, const std::vector<CallOption>& opts = {});

}  // namespace zx::csclient
