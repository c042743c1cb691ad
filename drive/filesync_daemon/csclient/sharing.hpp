#pragma once

// The promotion of a protocol-1 directory to a shared collection of its own, which code takes
// as a `SharingI` so that it runs (and is tested) independently of that work. Grants, ACL
// nodes and the admin group's log key are the client's own (client.hpp, acl_nodes.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"

namespace collection {
class FSMessage;
class FSMessage_Dir;
class FSRequest_Grant;
enum FSRole : int;
}  // namespace collection

namespace zx::collection {
class IndexedSnapshot;
class ProgressBar;
}  // namespace zx::collection

namespace zx::userkeys {
class UserKeySource;
}  // namespace zx::userkeys

namespace zx::csclient {

// Options of snapshot requests; the record is defined with the snapshot requests.
struct snapshotRequestOptions;
using SnapshotRequestOption = std::function<void(snapshotRequestOptions&)>;

class SharingI {
 public:
  virtual ~SharingI() = default;

  // Turns the directory dirID of a protocol-1 collection into the new shared collection: its
  // snapshot is rekeyed for newCollection and sent in BULK_UPDATE batches; the first failure
  // is returned.
  virtual Status BulkUpdate(const ID& collID, const collection::IndexedSnapshot& snap,
                            const collection::PermissionRoleKey& originalReaderKey, const ID& dirID,
                            const collection::CollectionV1& newCollection, const std::string& dirName,
                            const std::vector<SnapshotRequestOption>& opts = {}) = 0;

  // BulkUpdate with the original reader keys, then MAKE_SHAREABLE signed with the newest owner
  // key; the answer is returned as it came.
  virtual Result<::collection::FSMessage> MakeShareable(const ::collection::FSMessage_Dir& fromDir, const ID& linkID,
                                                        const collection::Version& linkVersion, const ID& collID,
                                                        const collection::IndexedSnapshot& snap,
                                                        const collection::PermissionKeys& originalKeys,
                                                        const ID& dirID, const collection::CollectionV1& newCollection,
                                                        const std::string& dirName,
                                                        const std::vector<SnapshotRequestOption>& opts = {}) = 0;
};

}  // namespace zx::csclient
