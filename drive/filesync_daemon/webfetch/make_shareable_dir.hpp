#pragma once

// Promotion of a directory of a protocol-1 collection to a collection of its own: the new
// collection keeps the directory (same id, version and key) as its root, the directory's
// content is copied into it, and the old collection then holds a link in the directory's place.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/csclient/snapshot.hpp"

namespace zx::collection {
class CollectionV1;
class PrivateKeyI;
}  // namespace zx::collection
namespace zx::csclient {
class Client;
}

namespace zx::webfetch {

using UpdateCollectionFunc = std::function<void(std::shared_ptr<collection::CollectionV1>)>;

// How often MAKE_SHAREABLE is sent while the server answers neither OK nor CONFLICT.
inline constexpr int kMakeShareableAttempts = 10;

// Gives the new collection's id once the server holds it, also together with a later error
// (the collection then exists, possibly without all of its content). updateCollection gets the
// finished collection.
std::pair<std::optional<collection::ID>, Status> MakeShareableDir(
    csclient::Client& ws, const collection::PrivateKeyI& userKey, const collection::CollectionV1& coll,
    const collection::ID& dirID, const std::string& dirName, const UpdateCollectionFunc& updateCollection,
    const std::vector<csclient::SnapshotRequestOption>& snapshotOpts = {});

}  // namespace zx::webfetch
