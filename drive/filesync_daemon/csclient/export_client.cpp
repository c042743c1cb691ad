/*
 * Sends the requests of an export run over a wrapped client and opens their answers. A method
 * starts from newRequest, fills in its own fields and passes the request to call, which signs it
 * with the export's id, sends it and turns a bad status into an error. The two key-history methods
 * also pass signing keys, while the others pass none. Some answers are returned as received,
 * others are first decrypted with keys from the caller. FetchUserCollections supplies a callback
 * into GetRoleKeyHistory, so one call can lead to further requests.
 */
#include "drive/filesync_daemon/csclient/export_client.hpp"

#include "drive/filesync_daemon/csclient/collections.hpp"
#include "drive/filesync_daemon/csclient/collections_v2.hpp"
#include "drive/filesync_daemon/csclient/envelope.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;
using collection::PermissionKeys;
using collection::PermissionRoleKey;
using collection::PrivateKey;

namespace {

}  // namespace

ExportClient::ExportClient(std::shared_ptr<Client> ws, std::shared_ptr<DeviceKeyI> deviceKey, ID exportID,
                           std::shared_ptr<userkeys::UserKeySource> eks)
    : ws_(std::move(ws)), deviceKey_(std::move(deviceKey)), exportID_(exportID), eks_(std::move(eks)) {}

Result<std::shared_ptr<ExportClient>> NewExportWS(const csConfigI& config, const std::string& uid,
                                                  std::shared_ptr<const PrivateKeyI> userKey,
                                                  std::shared_ptr<DeviceKeyI> deviceKey, const ID& exportID,
                                                  std::shared_ptr<userkeys::UserKeySource> eks) {
  // deviceKey is copied here because it is moved into the ExportClient below, so both objects
  // share one key. userKey can be moved at once, as call() gets it back through the wrapped
  // client.
  auto ws = NewWS(config, uid, std::move(userKey), deviceKey);
  if (!ws) return fail(ws.error());
  return std::make_shared<ExportClient>(std::move(*ws), std::move(deviceKey), exportID, std::move(eks));
}

// The wrapped client is shared, so whoever else holds it finds it stopped too.
void ExportClient::Stop() { ws_->Stop(); }

// The API version is read from the client for each request instead of being stored at
// construction.
pb::FSRequest ExportClient::newRequest(int method) const {
  pb::FSRequest req;
  req.set_method(static_cast<pb::FSMethod>(method));
  req.set_api_version(ws_->GetAPIVersion());
  return req;
}

// Signs and sends one request. A status other than OK becomes an error that carries the method,
// the status, the request id and the server's message, so a caller that gets a value can go
// straight to the field it asked for.
Result<pb::FSMessage> ExportClient::call(pb::FSRequest& req, const std::optional<SigningKeys>& signingKeys) {
  // A null device key is accepted at construction and reported only here, because the signing
  // below dereferences it.
  if (!deviceKey_) return fail("export request: no device key");
  // Each call is signed under a newly drawn id, so repeating a call with the same request doesn't
  // repeat its id.
  auto signedReq = signedExportRequest(req, *ws_->GetUserKey(), ws_->GetUserID(), exportID_, *deviceKey_, signingKeys);
  if (!signedReq) return fail(signedReq.error());
  auto answer = ws_->writeMessage(*signedReq, false);
  if (answer.status() != pb::OK)
    return fail(FormatWSRespErrorWithID(req.method(), answer.status(), answer.request_id(), answer.error_message()));
  return answer;
}

Result<CollectionKeySets> ExportClient::FetchUserCollections(const std::string& forUser,
                                                              const collection::DecryptKeyI& decryptKey) {
  auto req = newRequest(pb::PERMISSIONS);
  req.set_for_user(forUser);
  req.set_seq(0);
  auto answer = call(req);
  if (!answer) return fail(answer.error());
  // The callback captures this, so it may be used only while this client exists. Each use sends a
  // KEY_HISTORY request of its own.
  KeyHistoryFn history = [this](const ID& id, pb::FSRole role, const PrivateKey& latest) {
    return GetRoleKeyHistory(id, role, latest);
  };
  return parseRolesHelper(answer->permissions().roles(), decryptKey, history, forUser);
}

// The latest key is used twice: it signs the request under the role asked for, and it is the key
// that parseRoleKeyHistory starts from.
Result<PermissionRoleKey> ExportClient::GetRoleKeyHistory(const ID& collID, pb::FSRole role,
                                                          const PrivateKey& latestRoleKey) {
  auto req = newRequest(pb::KEY_HISTORY);
  req.set_collection_id(collID.str());
  req.set_role(role);
  auto answer = call(req, SigningKeys{std::make_shared<SigningKey>(static_cast<FSRole>(role), SharedKey(latestRoleKey))});
  if (!answer) return fail(answer.error());
  return parseRoleKeyHistory(latestRoleKey, answer->key_history(), ws_->GetUserID());
}

// Two keys sign this request, the collection's access key and the node's latest role key. Without
// an access key it fails before anything is sent.
Result<PermissionRoleKey> ExportClient::GetACLRoleKeyHistory(const ID& collID,
                                                             const std::optional<PrivateKey>& accessKey,
                                                             const ID& maintainerID, collection::ACLRole role,
                                                             const PrivateKey& latestRoleKey) {
  if (!accessKey) return fail(ErrAccessKeyNil);
  auto req = newRequest(pb::ACL_KEY_HISTORY);
  req.set_collection_id(collID.str());
  req.mutable_acl_key_history()->set_acl_node_id(maintainerID.str());
  req.mutable_acl_key_history()->set_acl_role(role);
  // The ACL key carries maintainerID, the same id the request names as its node, so the signature
  // and the request refer to one node.
  SigningKeys signers{std::make_shared<SigningKey>(FSRole::ACCESS, SharedKey(*accessKey)),
                      std::make_shared<ACLSigningKey>(SharedKey(latestRoleKey), static_cast<ACLRole>(role), maintainerID)};
  auto answer = call(req, signers);
  if (!answer) return fail(answer.error());
  return parseRoleKeyHistory(latestRoleKey, answer->key_history(), ws_->GetUserID());
}

Result<collection::RootDirInfo> ExportClient::GetRootDirInfo(const ID& collID, const PermissionKeys& keys) {
  auto req = newRequest(pb::ROOT_INFO);
  req.set_collection_id(collID.str());
  auto answer = call(req);
  if (!answer) return fail(answer.error());
  // The whole set of reader keys is passed on, not just one version.
  return decryptRootDir(answer->root_info(), keys.ReaderKeys, ws_->GetUserID());
}

Result<pb::FSMessage_Logs> ExportClient::GetCollectionLogs(const ID& collID, const std::string& startTime,
                                                           const std::string& endTime, std::uint64_t entries,
                                                           std::uint64_t index) {
  auto req = newRequest(pb::READ_LOG);
  req.set_collection_id(collID.str());
  auto* rl = req.mutable_read_log();
  rl->set_entries(entries);
  rl->set_start_time(startTime);
  rl->set_end_time(endTime);
  rl->set_desc(true);
  rl->set_notifications_only(false);
  rl->set_priority_level(-1);
  // An index of 0 counts as not given and leaves to_index unset; a value such as 500 is sent as it
  // is.
  if (index != 0) rl->set_to_index(index);
  auto answer = call(req);
  if (!answer) return fail(answer.error());
  return answer->logs();
}

// Fetches a single page: fromIndex 200 and limit 100 ask for offset 200 and limit 100. Nothing
// here goes on to the next page, so the caller has to raise fromIndex itself.
Result<pb::FSMessage> ExportClient::GetBulkReport(std::uint64_t fromIndex, std::uint64_t limit) {
  auto req = newRequest(pb::BULK_PERMISSIONS);
  req.mutable_paging()->set_offset(fromIndex);
  req.mutable_paging()->set_limit(limit);
  return call(req);
}

// Pages in the same way as GetBulkReport and also returns the whole message, so the caller picks
// out the report.
Result<pb::FSMessage> ExportClient::GetACLReport(std::uint64_t fromIndex, std::uint64_t limit) {
  auto req = newRequest(pb::ACL_REPORT);
  req.mutable_paging()->set_offset(fromIndex);
  req.mutable_paging()->set_limit(limit);
  return call(req);
}

Result<collection::Attributes> ExportClient::GetCollectionAttributes(const ID& collID, const PermissionKeys& ckeys) {
  // Tested before the request is made, because the answer is decrypted with the access keys.
  if (!ckeys.AccessKey(-1)) return fail(ErrAccessKeyNil);
  auto req = newRequest(pb::GET_COLLECTION_ATTRIBUTES);
  req.set_collection_id(collID.str());
  auto answer = call(req);
  if (!answer) return fail(answer.error());
  return decryptCollectionAttributes(collID, ckeys.AccessKeys, answer->collection_attributes());
}

// The tree comes back still encrypted; GetACLTree is the method that indexes and decrypts it.
Result<pb::FSMessage_ACLTree> ExportClient::GetRawACLTree(const std::string& forUserID, const ID& collID,
                                                          bool includeDeleted) {
  auto req = newRequest(pb::ACL_TREE);
  req.set_collection_id(collID.str());
  req.set_for_user(forUserID);
  req.mutable_acl_tree()->set_include_deleted(includeDeleted);
  auto answer = call(req);
  if (!answer) return fail(answer.error());
  return answer->acl_tree();
}

}  // namespace zx::csclient
