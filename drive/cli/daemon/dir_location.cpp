#include "drive/cli/daemon/dir_location.hpp"

#include "drive/cli/daemon/route_support.hpp"
#include "drive/filesync_daemon/cached/filesync_user.hpp"

namespace zx::daemon {

std::expected<dirLocation, HandlerError> locateDir(Request& r, cached::FilesyncUser& user, std::string_view dirField,
                                                   std::string_view collField) {
  const std::string collText(r.Value(collField)), dirText(r.Value(dirField));
  collection::ID collID, dirID;
  if (collText.empty() && dirText.empty()) {
    collID = user.DefaultCollectionID();
    auto dc = user.DefaultCollection();
    if (dc && dc->RootDirInfo) dirID = dc->RootDirInfo->ID;
  } else if (collText.empty()) {
    return badRequest(Error("unexpected case: collUUID is empty but dirUUID is not"));
  } else {
    auto c = collection::UUIDToID(collText);
    if (!c) return badRequest(c.error());
    collID = *c;
    if (!dirText.empty()) {
      auto d = collection::UUIDToID(dirText);
      if (!d) return badRequest(d.error());
      dirID = *d;
    }
  }
  auto coll = user.Collection(collID);
  if (!coll) return asIs(coll.error().wrap("failed to get collection"));
  return dirLocation{std::move(*coll), dirID};
}

}  // namespace zx::daemon
