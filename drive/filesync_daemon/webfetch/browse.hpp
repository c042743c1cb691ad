#pragma once

// Listings of a collection's root and of a directory, with plain names, for the local-API
// operations that look entries up by name.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cached {
class FilesyncUser;
}

namespace zx::webfetch {

struct CollectionResponse {
  std::string CollectionRootID;  // padded base64 URL text
  std::vector<collection::Entry> Entries;
};

struct BrowseDirResponse {
  std::vector<collection::Entry> Entries;
};

// Protocol-1 collections, read with the collection's newest reader key.
Result<CollectionResponse> BrowseCollection(cached::FilesyncUser& user, bool withLocalSyncStatus,
                                            const collection::ID& collID);
// In the trash: the deleted entries only.
Result<BrowseDirResponse> BrowseDir(cached::FilesyncUser& user, bool inTrash, const collection::ID& collID,
                                    const collection::ID& dirID);

}  // namespace zx::webfetch
