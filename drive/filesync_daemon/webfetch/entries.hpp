#pragma once

// Changes to entries on the collection server that the loopback interface asks for: links,
// files and directories created, entries renamed, moved, deleted and expunged, each with the
// keys that the collection's protocol version calls for.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/collection_keys.hpp"

namespace collection {
enum FSType : int;
}
namespace zx::asyncjob {
class AsyncJobManager;
}
namespace zx::fsutil {
class Readable;
}

namespace zx::webfetch {

using collection::ID;

// The key that reads the parent directory, the keys that sign a write below it, the parent's
// record and its plain key.
Result<csclient::ParentAndKeys> getDirParentAndKeys(const collection::GetCollFunc& lookup, csclient::Client& ws,
                                                    const ID& collID, const ID& parentID);

// Whether an entry of the default collection's root has the name under Unicode case folding;
// a clash comes with the error "CONFLICT".
std::pair<bool, Status> hasConflictingName(csclient::Client& ws, std::string_view name,
                                           const collection::CollectionV1& defaultCollection);

// Links the collection into the user's default collection, on a client of its own.
Status CreateLink(const csclient::csConfigI& config, const std::string& userID,
                  std::shared_ptr<const collection::PrivateKeyI> userKey,
                  std::shared_ptr<collection::DeviceKeyI> deviceKey, const ID& linkedCollectionID,
                  const std::string& linkName);

Result<collection::Entry> CreateFile(csclient::Client& ws, const std::string& fileName, const fsutil::Readable& src,
                                     const std::string& trace, const ID& collID, const ID& parentID);

// With the caller's entry id and version; a name the parent holds comes back as the CREATE
// status error with NAME_CONFLICT, unchanged.
Status CreateCloudDirectory(const collection::GetCollFunc& lookup, csclient::Client& ws, const std::string& dirName,
                            const std::vector<csclient::CallOption>& opts, const ID& collID, const ID& parentID,
                            const ID& entryID, const collection::Version& version);

Result<collection::Entry> CreateDirectory(const collection::GetCollFunc& lookup, csclient::Client& ws,
                                          const std::string& dirName, const ID& collID, const ID& parentID);

// A LINK renamed with collectionRename on renames the linked collection instead, and tracks the
// rename with the job manager (needed only then) until the server reports it.
Status RenameID(const collection::GetCollFunc& lookup, csclient::Client& ws, ::collection::FSType fstype,
                const std::string& newName, bool collectionRename, asyncjob::AsyncJobManager* agm,
                const std::string& requestID, const ID& collID, const ID& parentID, const ID& entryID);

Status MoveID(csclient::Client& ws, ::collection::FSType fstype, const std::string& entryName, const ID& collID,
              const ID& parentID, const ID& entryID, const ID& newParentID);

// An entry the server no longer holds counts as deleted.
Status DeleteID(csclient::Client& ws, ::collection::FSType fstype, bool expunge, const ID& collID,
                const ID& entryID);

}  // namespace zx::webfetch
