#pragma once

// Cuts a readable source into blocks, encrypts each under one new file key per version and
// uploads them in parallel with retries; the block ids come back in file order.

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"

// Client::UploadFileBlocks and Client::UploadABlock are defined with this header's code.
