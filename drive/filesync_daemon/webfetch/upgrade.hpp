#pragma once

// Turning a protocol-1 collection into a protocol-2 one.

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::csclient {
class Client;
}
namespace zx::userkeys {
class UserKeySource;
}

namespace zx::webfetch {

// "not a collection V1" for any other collection.
Status UpgradeCollection(csclient::Client& ws, const collection::ID& collID, userkeys::UserKeySource& userKeysSource);

}  // namespace zx::webfetch
