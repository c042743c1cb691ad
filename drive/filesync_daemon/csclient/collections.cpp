/*
 * Creates and fetches collections and opens what the server stores about their root directory. A
 * fetch first obtains the collection's key set and then picks the protocol from it; for protocol 1
 * the root's name and key are decrypted here. The user's default collection is created on first
 * use when the server knows of none. Requests made through callForCollection report a refusal as
 * missing access to the collection, while CallAndCheckStatus is used for the others.
 */
#include "drive/filesync_daemon/csclient/collections.hpp"

#include <chrono>

#include <fmt/format.h>

#include "common/elapsed.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/frame.hpp"
#include "drive/filesync_daemon/collection/local_name.hpp"
#include "drive/filesync_daemon/collection/named_errors.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/role_keys.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace pb = ::collection;

// Finds the root's name in up to three steps: the versioned sealed name, then the older field as a
// wrapped value, then that field as plain text. Each result has to be valid UTF-8.
Result<std::string> getRootDecryptedName(const pb::FSMessage_RootInfo& root, const collection::PermissionRoleKey& readerKeys,
                                         std::string_view userID) {
  auto utf8 = [](std::string bytes) -> Result<std::string> {
    if (!utf8::Valid(bytes)) return fail(ErrCollectionInvalidName);
    return bytes;
  };
  // A failure here is not returned: a root whose versioned name is absent or can't be opened still
  // has the older field to try.
  if (auto opened = collection::UnwrapSealContentWithKeyVersion(root.versioned_name(), readerKeys)) return utf8(*opened);

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const std::string& older = root.name();
#pragma GCC diagnostic pop
  // The older name carries no key version of its own, so the version of the wrapped directory key
  // is used to choose the reader key.
  pb::FSWrappedKey wrapped;
  wrapped.set_key_version(root.wrapped_dir_key().key_version());
  wrapped.set_wrapped_key(older);
  auto opened = collection::UnwrapFSKWithKeyVersion(wrapped, readerKeys, userID);
  if (opened) return utf8(*opened);
  // Plain text is considered only when it can't be a matter of a missing key. If the version is 3
  // and the user holds 0 to 2, the field may well be encrypted, so the error is returned. Bytes
  // that are not UTF-8 are no readable name either.
  if (opened.error().is(collection::ErrMissingCollRoleKey) || !utf8::Valid(older)) return fail(opened.error());
  // A name stored without encryption: taken as it stands only when it is one safe folder name.
  if (!collection::CheckLocalName(older)) return fail(ErrCollectionInvalidName);
  return older;
}

// Needs the whole reader key history, as the name and the key may be sealed for an older version.
// Either both open or the caller gets an error; no partly filled record is returned.
Result<collection::RootDirInfo> decryptRootDir(const pb::FSMessage_RootInfo& root,
                                               const collection::PermissionRoleKey& readerKeys, std::string_view userID) {
  auto name = getRootDecryptedName(root, readerKeys, userID);
  if (!name) return fail(name.error());
  auto key = collection::UnwrapFSKWithKeyVersion(root.wrapped_dir_key(), readerKeys, userID);
  if (!key) return fail(key.error());
  collection::RootDirInfo info;
  info.Name = std::move(*name);
  info.Key = std::move(*key);
  info.ID = collection::ToID(root.id());
  info.Version = collection::ToVersion(root.version());
  info.IsComplete = root.is_complete();
  return info;
}

// ---- requests ----

namespace {

using collection::CollectionI;
using collection::CollectionV1;

// Sends with Call: UNAUTHORIZED means the user may not read the collection, any other
// failing status is the request error.
Result<pb::FSMessage> callForCollection(CSClientI& c, const pb::FSRequest& req, const SigningKeys& keys) {
  // Call is used because the status itself is needed below to tell a refusal from other failures.
  pb::FSMessage answer = c.Call(req, keys);
  const int status = collection::AnswerStatus(answer);
  if (status == pb::OK) return answer;
  if (status == pb::UNAUTHORIZED) return fail(ErrUnauthorizedCollAccess);
  return fail(FormatWSRespErrorWithID(req.method(), status, answer.request_id(), answer.error_message()));
}

}  // namespace

// Sends INIT, then shares the log viewer key with the admin group. The order matters: INIT brings
// the collection into being, so an error from the sharing step does not mean that the collection
// is absent from the server.
Result<std::shared_ptr<CollectionV1>> Client::CreateCollection(const collection::InitCollectionI& initCollection) {
  auto keys = initCollection.GetCollectionKeys();
  if (!keys) return fail(ErrOwnerKeyNil);
  auto owner = keys->OwnerKey(-1);
  if (!owner) return fail(ErrOwnerKeyNil);
  // Needed only after INIT, but checked before it, so that a key set without this key creates
  // nothing.
  auto logViewer = keys->LogViewerKey(-1);
  if (!logViewer) return fail(ErrLogViewerKeyNil);

  auto req = newClientRequest(*this, pb::INIT);
  req.set_collection_id(initCollection.GetID().str());
  *req.mutable_init() = initCollection.GetInitRequest();
  if (auto sent = CallAndCheckStatus(req, {}); !sent) return fail(sent.error());

  if (auto shared = ShareLogKeyToAdminGroup(*owner, *logViewer, initCollection.GetName(), initCollection.GetID());
      !shared)
    return fail(shared.error());
  return initCollection.AsCollection();
}

// Asks for the id of the default collection and fetches it, or sets one up if the answer is empty.
Result<std::shared_ptr<CollectionV1>> Client::FetchDefaultCollection() {
  auto answer = callForCollection(*this, newClientRequest(*this, pb::DEFAULT_COLLECTION_ID), {});
  if (!answer) return fail(answer.error());
  if (answer->default_collection_id().empty()) return setupDefaultCollection();
  auto coll = FetchCollection(collection::ToID(answer->default_collection_id()));
  if (!coll) return fail(coll.error());
  // The result is typed as protocol 1, so a default collection of protocol 2 ends in an error even
  // though it was fetched.
  auto v1 = std::dynamic_pointer_cast<CollectionV1>(*coll);
  if (!v1) return fail(collection::ErrExpectedCollectionV1);
  return v1;
}

// Creates a protocol 1 collection and then registers it as the default. Registration comes second
// because it names the new collection and is signed with its owner key.
Result<std::shared_ptr<CollectionV1>> Client::setupDefaultCollection() {
  auto userKey = GetUserKey();
  if (!userKey) return fail("setupDefaultCollection: no user key");
  auto init = collection::NewInitCollection(*userKey, "defaultCollection", 1, GetUserID());
  if (!init) return fail(init.error());
  auto created = CreateCollection(**init);
  if (!created) return fail(created.error());
  // The record may have no key set at all, which is treated like a missing owner key.
  auto owner = (*created)->Keys ? (*created)->Keys->OwnerKey(-1) : std::nullopt;
  if (!owner) return fail(ErrOwnerKeyNil);
  auto req = newClientRequest(*this, pb::SET_DEFAULT_COLLECTION_ID);
  req.set_collection_id((*created)->ID.str());
  if (auto set = CallAndCheckStatus(req, roleSigner(FSRole::OWNER, *owner)); !set) return fail(set.error());
  return created;
}

// Returns the opened key sets of the user's collections by id, without fetching any root
// directory. Its flag limits the listing to linked collections. Success and failure are both
// logged with timings.
Result<CollectionKeySets> Client::FetchCollections(bool onlyIncludedActivelyLinkedCollection) {
  const auto start = std::chrono::steady_clock::now();
  auto req = newClientRequest(*this, pb::PERMISSIONS);
  req.set_seq(0);
  req.set_linked_collections_only(onlyIncludedActivelyLinkedCollection);
  auto answer = CallAndCheckStatus(req, {});
  // Stopped before parsing, so the log separates the wait for the listing from the work on it.
  const auto permissionsElapsed = MillisSince(start);
  auto log = logging::UserField(GetUserID())
                 .WithField("event", "fetch_collections_done")
                 .WithField("linkedCollectionsOnly", onlyIncludedActivelyLinkedCollection)
                 .WithField("permissionsElapsedMs", permissionsElapsed);
  if (!answer) {
    log.WithError(answer.error()).WithField("elapsedMs", MillisSince(start)).WithField("status", "failed")
        .Error("fetch collections failed");
    return fail(answer.error());
  }

  const auto parseStart = std::chrono::steady_clock::now();
  const auto& roles = answer->permissions().roles();
  auto userKey = GetUserKey();
  if (!userKey) return fail("FetchCollections: no user key");
  // Parsing can send further requests through this callback, so parseElapsedMs may include network
  // time for roles that were rekeyed.
  KeyHistoryFn history = [this](const ID& collID, pb::FSRole role, const collection::PrivateKey& latest) {
    return GetRoleKeyHistory(collID, role, latest);
  };
  auto sets = parseRolesHelper(roles, *userKey, history, GetUserID());
  log = log.WithField("parseElapsedMs", MillisSince(parseStart))
            .WithField("roleCount", static_cast<std::int64_t>(roles.size()))
            .WithField("elapsedMs", MillisSince(start));
  if (!sets) {
    log.WithError(sets.error()).WithField("status", "failed").Error("fetch collections failed");
    return fail(sets.error());
  }
  log.WithField("collectionCount", static_cast<std::int64_t>(sets->size()))
      .WithField("status", "success")
      .Info("fetch collections completed");
  return sets;
}

// For callers without keys: obtains them first, which also settles the protocol. Those who hold a
// key set can call FetchCollectionWithKeys and save that request.
Result<std::shared_ptr<CollectionI>> Client::FetchCollection(const ID& collID) {
  auto keys = GetCollectionKeys(collID);
  if (!keys) return fail(keys.error());
  return FetchCollectionWithKeys(collID, *keys);
}

// The protocol version recorded in the key set decides how the collection is read, so an answer
// from the server is not needed to choose.
Result<std::shared_ptr<CollectionI>> Client::FetchCollectionWithKeys(const ID& collID,
                                                                    const collection::PermissionKeys& ckeys) {
  switch (ckeys.ProtocolVersion) {
    case 1: {
      auto root = GetRootDirInfo(collID, ckeys);
      if (!root) return fail(root.error());
      auto coll = std::make_shared<CollectionV1>();
      // The record gets its own copy of the keys and does not depend on the caller's set staying
      // alive.
      coll->Keys = std::make_shared<collection::PermissionKeys>(ckeys);
      coll->ID = collID;
      coll->RootDirInfo = std::make_shared<collection::RootDirInfo>(std::move(*root));
      return coll;
    }
    case 2:
      return FetchCollectionV2(collID, ckeys);
    default:
      return fail(fmt::format("not supported protocol version: {}", ckeys.ProtocolVersion));
  }
}

// The latest reader key signs the request, while the full history goes to the decryption: after a
// rekey to version 2, a root sealed for version 0 can still be opened.
Result<collection::RootDirInfo> Client::GetRootDirInfo(const ID& collID, const collection::PermissionKeys& keys) {
  auto reader = keys.ReaderKey(-1);
  if (!reader) {
    logging::UserField(GetUserID()).WithField("collID", collID.UUID()).Error("GetRootDirInfo: ReaderKey=nil");
    return fail(ErrReaderKeyNil);
  }
  auto req = newClientRequest(*this, pb::ROOT_INFO);
  req.set_collection_id(collID.str());
  auto answer = callForCollection(*this, req, roleSigner(FSRole::READER, *reader));
  if (!answer) return fail(answer.error());
  return decryptRootDir(answer->root_info(), keys.ReaderKeys, GetUserID());
}

// Reading the user list takes the ACL viewer role; without its key the call fails before sending.
Result<std::vector<pb::FSMessage_User>> Client::FetchCollectionUsers(
    const ID& collID, const std::optional<collection::PrivateKey>& aclViewerKey) {
  if (!aclViewerKey) return fail(ErrACLViewerKeyNil);
  auto req = newClientRequest(*this, pb::LIST_USERS);
  req.set_collection_id(collID.str());
  auto answer = callForCollection(*this, req, roleSigner(FSRole::ACL_VIEWER, *aclViewerKey));
  if (!answer) return fail(answer.error());
  // The users are copied out, because the answer that holds them ends with this call.
  return std::vector<pb::FSMessage_User>(answer->users().begin(), answer->users().end());
}

}  // namespace zx::csclient
