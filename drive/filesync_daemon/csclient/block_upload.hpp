#pragma once

// Cuts a readable source into blocks, encrypts each under one new file key per version and
// uploads them in parallel with retries; the block ids come back in file order. The uploads
// themselves are Client::UploadFileBlocks.

#include <memory>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/collection/sync_tree.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"

namespace zx::csclient {

// Uploads the source's blocks, then creates the file node that names them.
Result<::collection::FSMessage_File> CreateFileWithUploadBlocks(
    const Cancellable& cancel, CSClientI& ws, std::string_view collID, std::string_view fileID,
    const PrivateKeyI& readKey, const SigningKeys& signKeys, std::string_view parentID, std::string_view parentVer,
    std::string_view fileVersion, std::string_view parentKey, std::string_view filename, const fsutil::Readable& fsrc,
    std::string_view trace, std::string_view lastModificationDate, collection::ProgressBar* bar,
    const std::vector<CallOption>& opts = {});

// A progress counter sized to the number of blocks of the source.
Result<std::unique_ptr<collection::ProgressBar>> ComputeBlockRangesAndPrepareBar(const fsutil::Readable& fsrc,
                                                                                std::int64_t blockSize);

}  // namespace zx::csclient
