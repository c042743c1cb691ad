#pragma once

// Granting roles on a protocol-1 collection to users.

#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"

namespace zx::csclient {
class Client;
}
namespace zx::userkeys {
class UserKeySource;
}

namespace zx::webfetch {

// One GRANT of the roles to the recipients (lower-cased), signed with the collection's newest
// sharer key; "sharerKey=nil" without one. An empty expiration grants for good.
Status ShareCollection(csclient::Client& ws, const collection::ID& collID, const std::string& collName,
                       const std::vector<std::string>& recipients, const collection::FSRoles& grantingRoles,
                       userkeys::UserKeySource& userKeysSource, const std::string& expiration);

}  // namespace zx::webfetch
