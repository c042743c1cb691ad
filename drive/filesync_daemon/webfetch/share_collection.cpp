/*
 * Grants roles on a collection with one request: it fetches the collection's keys, pairs each
 * lower-cased recipient with that user's key and hands both to the client's Grant. A failed key
 * fetch or a missing sharer key ends the call before the first user key is looked up.
 */
#include "drive/filesync_daemon/webfetch/share_collection.hpp"

#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {

Status ShareCollection(csclient::Client& ws, const collection::ID& collID, const std::string& collName,
                       const std::vector<std::string>& recipients, const collection::FSRoles& grantingRoles,
                       userkeys::UserKeySource& userKeysSource, const std::string& expiration) {
  auto keys = ws.GetCollectionKeys(collID);
  if (!keys) return fail(keys.error());
  if (!keys->SharerKey(-1)) return fail("sharerKey=nil");
  std::vector<collection::SharedCollectionRecipient> to;
  to.reserve(recipients.size());
  for (const auto& r : recipients) {
    collection::SharedCollectionRecipient rec;
    rec.ID = utf8::ToLower(r);
    // Looked up by the lower-cased id, so "Bob" and "bob" ask for the same user's key; a recipient
    // listed twice is also sent twice.
    rec.UserKey = userKeysSource.GetUserKey(rec.ID, ws.GetUserID());
    to.push_back(std::move(rec));
  }
  return ws.Grant(*keys, collID, collName, to, grantingRoles, expiration);
}

}  // namespace zx::webfetch
