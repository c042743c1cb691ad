#pragma once

// Answering a share invitation, and mounting an accepted share as a link in the root of the
// user's default collection.

#include <optional>
#include <string>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::csclient {
class Client;
}

namespace zx::webfetch {

// The new link's id; none when declined. The link takes the collection's current name, which
// must be free (in any letter case) in the default collection's root, else "CONFLICT" with the
// share accepted all the same.
Result<std::optional<collection::ID>> HandleShare(csclient::Client& ws, const collection::ID& shareID,
                                                  const collection::ID& linkedCollectionID,
                                                  const std::string& linkName, bool accept);

}  // namespace zx::webfetch
