// Selective-sync rules of a collection, kept on the collection server.

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

Result<::collection::FSMessage_SyncRules> Client::GetSyncRules(const ID& collID, const collection::PermissionKeys& keys,
                                                               std::uint64_t seq) {
  auto sign = ReadSignature(keys);
  if (!sign) return fail(sign.error());
  ::collection::FSRequest r;
  r.set_api_version(GetAPIVersion());
  r.set_collection_id(collID.str());
  r.set_method(::collection::SYNC_RULES);
  r.set_seq(seq);
  auto answer = CallAndCheckStatus(r, *sign);
  if (!answer) return fail(answer.error());
  return answer->sync_rules();
}

Status Client::UpdateSyncRules(const ID& collID, const std::vector<::collection::SyncRule>& syncRules,
                               bool respondShare) {
  // A user accepting a share holds no keys of the collection yet.
  SigningKeys sign;
  if (!respondShare) {
    auto coll = FetchCollection(collID);
    if (!coll) return fail(coll.error());
    auto keys = (*coll)->GetKeys();
    if (!keys) return fail(ErrReaderKeyNil);
    auto read = ReadSignature(*keys);
    if (!read) return fail(read.error());
    sign = std::move(*read);
  }
  ::collection::FSRequest r;
  r.set_api_version(GetAPIVersion());
  r.set_collection_id(collID.str());
  r.set_method(::collection::SET_SYNC_RULES);
  for (const auto& rule : syncRules) *r.add_sync_rules() = rule;
  auto answer = CallAndCheckStatus(r, sign);
  if (!answer) return fail(answer.error());
  return {};
}

}  // namespace zx::csclient
