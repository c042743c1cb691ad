#pragma once

// Listings of a collection's top level and of one directory, whole or one page at a time, with
// plain names, the user's rights and, on request, the local sync status. They look the
// collection up in the user's cache and list either protocol; any other fails with
// "invalid protocol version".

#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/read_params.hpp"
#include "drive/filesync_daemon/webfetch/listing.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct BrowseDirRequest {
  collection::ID CollID;
  collection::ID DirID;
  csclient::FetchDirParams Params;
};

// The call options (such as the caller's request id) reach the paged directory requests.
Result<CollectionResponsePaginated> BrowseCollectionPaginated(cached::FilesyncUser& user,
                                                              const std::vector<csclient::CallOption>& opts,
                                                              const collection::ID& collID,
                                                              csclient::FetchDirParams params);
Result<CollectionResponse> BrowseCollection(cached::FilesyncUser& user, bool loadSyncStatus,
                                            const collection::ID& collID);
Result<BrowseDirResponsePaginated> BrowseDirPaginated(cached::FilesyncUser& user,
                                                      const std::vector<csclient::CallOption>& opts,
                                                      BrowseDirRequest req);
// In the trash: the deleted entries only.
Result<BrowseDirResponse> BrowseDir(cached::FilesyncUser& user, bool inTrash, const collection::ID& collID,
                                    const collection::ID& dirID);

}  // namespace zx::webfetch
