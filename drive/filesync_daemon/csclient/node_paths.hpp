#pragma once

// Decryption of the path records the server sends with a directory: from the top of what the
// user can see down towards the directory, each name under the directory key of the node above.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

class CSClientI;

using PathRecords = google::protobuf::RepeatedPtrField<::collection::FSMessage_Dir_PathNode>;

// Protocol 1: every node's key sealed for the collection's reader keys. In trash only the
// deleted nodes of the path are listed, though every node's key still opens the next name.
Result<std::vector<collection::PathNode>> ParsePath(const PathRecords& path, const collection::CollectionV1& coll,
                                                    bool inTrash, const std::string& userID);

// Protocol 2: every node opened with the reader keys of its read-key ACL node, found through
// the on-demand resolution (which may rewrap a stale node on ws in the background, not waited
// for).
Result<std::vector<collection::PathNode>> ParsePathV2WithAsyncRewrap(const PathRecords& path,
                                                                     const collection::CollectionI& coll, bool inTrash,
                                                                     CSClientI& ws, const std::string& trace);
Result<std::vector<collection::PathNode>> parsePathV2(const PathRecords& path, const collection::CollectionI& coll,
                                                      bool inTrash, const std::string& userID, CSClientI& ws,
                                                      const std::string& trace);

struct decryptedPathNodeInfo {
  std::string name;
  std::string nameKey;  // the node's directory key: it opens the name of the next node down
};

// One protocol-2 node; parentKey is absent for the top node.
Result<decryptedPathNodeInfo> decryptPathNodeV2WithNameKey(const collection::CollectionV2& coll,
                                                           const collection::ACLNode& readKeyNode,
                                                           const std::string& nodeDirKey,
                                                           const std::optional<std::string>& parentKey,
                                                           const ::collection::FSMessage_Dir_PathNode& record,
                                                           const std::string& userID);

}  // namespace zx::csclient
