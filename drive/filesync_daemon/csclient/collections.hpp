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

// The collection's name. A name the server kept without encryption is accepted only as one
// safe folder name, since it is outside input that is later used as a local path.
Result<std::string> getRootDecryptedName(const ::collection::FSMessage_RootInfo& rootDirMessage,
                                         const collection::PermissionRoleKey& readerKeys, std::string_view userID);

Result<collection::RootDirInfo> decryptRootDir(const ::collection::FSMessage_RootInfo& rootDirMessage,
                                               const collection::PermissionRoleKey& readerKeys,
                                               std::string_view userID);

}  // namespace zx::csclient
