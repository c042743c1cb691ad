/*
 * Fetches a collection and has the client turn it into a protocol-2 one, refusing whatever is not
 * a CollectionV1.
 */
#include "drive/filesync_daemon/webfetch/upgrade.hpp"

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"

namespace zx::webfetch {

Status UpgradeCollection(csclient::Client& ws, const collection::ID& collID, userkeys::UserKeySource& userKeysSource) {
  auto coll = ws.FetchCollection(collID);
  if (!coll) return fail(coll.error());
  // coll still owns the object, so it has to stay alive until the upgrade returns.
  auto* v1 = dynamic_cast<collection::CollectionV1*>(coll->get());
  if (!v1) return fail("not a collection V1");
  return ws.UpgradeCollectionV1ToV2(*v1, userKeysSource);
}

}  // namespace zx::webfetch
