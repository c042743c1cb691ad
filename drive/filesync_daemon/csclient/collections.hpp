#pragma once

// Reading the root directory of a protocol-1 collection: its name (sealed in the current form,
// wrapped in the older one, or stored without encryption) and its directory key.

#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"

namespace collection {
class FSMessage_RootInfo;
}  // namespace collection

namespace zx::csclient {

class Client;
class SharingI;

// The collection's name. A name the server kept without encryption is accepted only as one
// safe folder name, since it is outside input that is later used as a local path.
Result<std::string> getRootDecryptedName(const ::collection::FSMessage_RootInfo& rootDirMessage,
                                         const collection::PermissionRoleKey& readerKeys, std::string_view userID);

Result<collection::RootDirInfo> decryptRootDir(const ::collection::FSMessage_RootInfo& rootDirMessage,
                                               const collection::PermissionRoleKey& readerKeys,
                                               std::string_view userID);

// Where a new collection's log-viewer key will be shared, asked before the collection is
// created: the client's sharing operations, or none when the organisation has no admin group
// (nothing to share). Without sharing operations and with an admin group it fails with
// ErrShareLogKeyUnavailable, so that no collection is made whose key the admins would lack.
Result<std::shared_ptr<SharingI>> logKeySharing(Client& client);

}  // namespace zx::csclient
