#include "drive/filesync_daemon/webfetch/role_rekey.hpp"

#include <set>

#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/collections.pb.h"

namespace zx::webfetch {

Status UpdateUserCollectionRoleKeys(const csclient::csConfigI& config, const std::string& uid,
                                    std::shared_ptr<const collection::PrivateKeyI> userKey,
                                    std::shared_ptr<collection::DeviceKeyI> deviceKey, const collection::ID& collID,
                                    const collection::FSRoles& rolesToRekey, const std::vector<std::string>& recipients,
                                    userkeys::UserKeySource& userKeysSource,
                                    const std::map<std::string, collection::FSRoles>& rolesToDemoteFromUsers) {
  auto ws = csclient::NewWS(config, uid, std::move(userKey), std::move(deviceKey));
  if (!ws) return fail(ws.error());
  struct stopper {
    csclient::Client& c;
    ~stopper() { c.Stop(); }
  } stop{**ws};

  auto keys = (*ws)->GetCollectionKeys(collID);
  if (!keys) return fail(keys.error());
  if (!keys->OwnerKey(-1)) return fail("ownerKey=nil");
  auto aclViewer = keys->ACLViewerKey(-1);
  if (!aclViewer) return fail("aclViewerKey=nil");
  auto users = (*ws)->FetchCollectionUsers(collID, aclViewer);
  if (!users) return fail(users.error());
  auto root = (*ws)->GetRootDirInfo(collID, *keys);
  if (!root) return fail(root.error());

  std::set<std::string> leaving;
  for (const auto& r : recipients) leaving.insert(utf8::ToLower(r));
  std::vector<collection::SharedCollectionRecipient> kept;
  for (const auto& u : *users) {
    if (leaving.contains(utf8::ToLower(u.user_id()))) continue;
    collection::SharedCollectionRecipient r;
    r.ID = u.user_id();
    for (int role : u.roles()) r.Roles.push_back(static_cast<::collection::FSRole>(role));
    r.Pending = u.pending();
    r.ViewOnly = u.view_only();
    r.UserKey = userKeysSource.GetUserKey(u.user_id(), uid);
    kept.push_back(std::move(r));
  }
  return (*ws)->RekeyCollectionRoleKey(collID, *keys, &*root, rolesToRekey, kept, &userKeysSource,
                                       rolesToDemoteFromUsers);
}

}  // namespace zx::webfetch
