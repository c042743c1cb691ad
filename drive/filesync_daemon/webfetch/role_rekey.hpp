#pragma once

// New keys for the roles of a protocol-1 collection after users were removed or lowered,
// sealed again for everyone who keeps them.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/permission_mapping.hpp"

namespace zx::collection {
class PrivateKeyI;
class DeviceKeyI;
}  // namespace zx::collection
namespace zx::csclient {
class csConfigI;
}
namespace zx::userkeys {
class UserKeySource;
}

namespace zx::webfetch {

// On a connection of its own. `recipients` lose their share (matched without regard to letter
// case); the roles in rolesToDemoteFromUsers are not sealed again for those users.
Status UpdateUserCollectionRoleKeys(const csclient::csConfigI& config, const std::string& uid,
                                    std::shared_ptr<const collection::PrivateKeyI> userKey,
                                    std::shared_ptr<collection::DeviceKeyI> deviceKey, const collection::ID& collID,
                                    const collection::FSRoles& rolesToRekey, const std::vector<std::string>& recipients,
                                    userkeys::UserKeySource& userKeysSource,
                                    const std::map<std::string, collection::FSRoles>& rolesToDemoteFromUsers);

}  // namespace zx::webfetch
