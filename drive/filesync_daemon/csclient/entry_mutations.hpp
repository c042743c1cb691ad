#pragma once

// Requests that change single nodes: create, update and restore versions of files, create
// directories, rename, move, trash, delete for good, restore from the trash, list the trash,
// lock and unlock. New names are encrypted with the key of the directory that will hold
// them. Ids and versions are raw bytes (16 and 32); signing is the client's.

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"

// The requests are members of Client (client.hpp), defined with this header's code.

namespace zx::csclient {

// The CREATE of a file node naming these blocks, its name encrypted with the parent's key.
Result<::collection::FSRequest> CreateFileRequest(const CSClientI& client, std::string_view collID,
                                                  const NewFile& file, const std::vector<std::string>& blockIDs);

}  // namespace zx::csclient
