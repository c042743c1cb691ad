#pragma once

// Where a folder named by UUID text lies: the two routes that open or describe a folder
// ("/node/path_info", "/rootdir") read it from the same pair of fields.

#include <expected>
#include <memory>
#include <string_view>

#include "drive/cli/daemon/frame.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cached {
class FilesyncUser;
}
namespace zx::collection {
class CollectionI;
}

namespace zx::daemon {

struct dirLocation {
  std::shared_ptr<const collection::CollectionI> coll;
  // The zero id stands for the top of a shared collection, reached through its link.
  collection::ID dirID;
};

// Neither field: the default collection's root; the collection alone: its top; a folder
// without its collection is a request error, as is text that is no UUID. The collection comes
// from the user's collections monitor, its failure wrapped and passed on.
std::expected<dirLocation, HandlerError> locateDir(Request& r, cached::FilesyncUser& user, std::string_view dirField,
                                                   std::string_view collField);

}  // namespace zx::daemon
