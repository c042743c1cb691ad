#pragma once

// Cuts a readable source into blocks, encrypts each under one new file key per version and
// uploads them in parallel with retries; the block ids come back in file order.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/user_key.hpp"
#include "drive/filesync_daemon/csclient/block_client.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"

namespace collection {
class FSRequest_Upload;
}  // namespace collection

namespace zx::csclient {

inline constexpr ErrorKind ErrUnauthorizedCollAccess{"unauthorized access to the coll's root dir"};
inline constexpr ErrorKind ErrCtxCancelled{"context canceled"};

// One UPLOAD_BLOCK. The client's request signing applies.
Status UploadABlock(BlockClientI& client, std::string_view collID, const ::collection::FSRequest_Upload& blockUpload);

// Uses up cancel: once ranges are being uploaded it is cancelled when the upload ends, with no
// cause after the last block and with the block's failure as cause on a block failure.
Result<std::vector<std::string>> UploadFileBlocks(BlockClientI& client, const BlockSettings& settings,
                                                  const Cancellable& cancel, std::string_view collID,
                                                  const collection::PrivateKeyI& readKey, const fsutil::Readable& f,
                                                  std::int64_t size, std::int64_t blockSize, std::string_view trace,
                                                  ProgressCounter bar);

}  // namespace zx::csclient
