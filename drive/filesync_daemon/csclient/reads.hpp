#pragma once

// Reads of single nodes that reach the server only through the client they are given: a file
// by its collection's protocol version, the maintainer ACL node of a node, and the keys with
// which a file is written. The requests themselves are members of the client.

#include <memory>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::csclient {

// The file as the collection's own keys read it, deleted files left out.
Result<::collection::FSMessage_File> FetchFile(CSClientI& ws, const collection::CollectionI& collI, const ID& fileID);

// The ACL node that maintains a file or directory of a protocol-2 collection; `expunged`
// includes deleted nodes. A directory whose maintainer is itself is an ACL node.
Result<ID> GetEntityMaintainerID(CSClientI& ws, const ID& collID, const ID& eID, ::collection::FSType fstype,
                                 const collection::PermissionKeys& keys, bool expunged);

struct FileKeysAndCollection {
  SigningKeys signKeys;
  collection::PrivateKey readKey;
  std::shared_ptr<const collection::CollectionI> coll;
};
// Who signs a new version of a file and which key reads it: the collection's writer and
// reader keys (protocol 1), or the keys of the file's maintainer ACL node (protocol 2).
Result<FileKeysAndCollection> GetFileKeysAndCollection(CSClientI& ws, const ID& collID, const ID& fileID,
                                                       const collection::GetCollFunc& getCollCache);

}  // namespace zx::csclient
