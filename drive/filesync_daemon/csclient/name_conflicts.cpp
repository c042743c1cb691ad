/*
 * Looks up an entry by its plain name in a directory, recognises busy answers in error text, and
 * reads a collection's sync tree and the user's groups. A lookup fetches the collection, picks the
 * path for its protocol version, fetches the parent's listing and decrypts the names before
 * comparing them, since the server holds only sealed ones. The two protocols differ in the key
 * that requests the listing and in the keys that open it.
 */
#include "drive/filesync_daemon/csclient/name_conflicts.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {

using collection::kNewest;

// Compares decrypted names without folding case or normalising, and stops at the first match, so a
// name held twice yields the entry that is listed first. An entry without a version gives an empty
// string.
Result<EntryInfoByName> findByName(const ::collection::FSMessage_Dir& listing, const collection::CollectionI& coll,
                                   const collection::ReaderKeysI& keys, std::string_view userID,
                                   std::string_view filename) {
  auto entries = collection::ParseEntries(listing, coll, keys, false, userID);
  if (!entries) return std::unexpected(entries.error().wrap("failed to parse entries in parent directory"));
  for (const auto& e : *entries)
    if (e.Name == filename) return EntryInfoByName{e.ID, e.Version.value_or(""), e.LastModificationDate, e.Size, e.Type};
  return fail("entry not found in parent directory");
}

}  // namespace

Result<EntryInfoByName> FetchEntryInfoByName(CSClientI& ws, const ID& collID, const ID& parentID,
                                             std::string_view filename) {
  auto coll = ws.FetchCollection(collID);
  if (!coll) return std::unexpected(coll.error().wrap("failed to fetch collection"));
  // The reported version chooses the cast, and the cast is still checked, so a collection whose
  // type does not fit its version ends in an error instead of a null dereference.
  switch ((*coll)->ProtocolVersion()) {
    case 1: {
      const auto* v1 = collection::ToV1(**coll);
      if (!v1) return fail(collection::ErrExpectedCollectionV1);
      return fetchEntryInfoByNameV1(ws, *v1, collID, parentID, filename);
    }
    case 2: {
      const auto* v2 = collection::ToV2(**coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      return fetchEntryInfoByNameV2(ws, *v2, collID, parentID, filename);
    }
    default: return fail(fmt::format("unsupported collection protocol version: {}", (*coll)->ProtocolVersion()));
  }
}

Result<EntryInfoByName> fetchEntryInfoByNameV1(CSClientI& ws, const collection::CollectionV1& collV1,
                                               const ID& collID, const ID& parentID, std::string_view filename) {
  // Stands in for missing Keys, so a collection without any takes the same path as one without a
  // reader key: FetchDir gets no key and its error is wrapped below. Being static, it outlives the
  // reference bound to it.
  static const collection::PermissionKeys none;
  const auto& keys = collV1.Keys ? *collV1.Keys : none;
  auto listing = ws.FetchDir(collID, parentID, keys.ReaderKey(kNewest), true, false);
  if (!listing) return std::unexpected(listing.error().wrap("failed to fetch parent directory"));
  return findByName(*listing, collV1, keys, ws.GetUserID(), filename);
}

Result<EntryInfoByName> fetchEntryInfoByNameV2(CSClientI& ws, const collection::CollectionV2& collV2,
                                               const ID& collID, const ID& parentID, std::string_view filename) {
  std::optional<collection::PrivateKey> access;
  if (collV2.Keys) access = collV2.Keys->AccessKey(kNewest);
  auto listing = ws.FetchDirV2(collID, parentID, access, false, false, true, false);
  if (!listing) return std::unexpected(listing.error().wrap("failed to fetch parent directory"));
  // The listing names the ACL node whose keys open it, which need not be the parent directory. The
  // node must be in the tree and have keys before they are dereferenced.
  auto node = collV2.ACLTree.find(collection::ToID(listing->read_key_node_id()));
  if (node == collV2.ACLTree.end() || !node->second.Keys) return fail("maintainer not found in ACL tree");
  return findByName(*listing, collV2, *node->second.Keys, ws.GetUserID(), filename);
}

// The outer parentheses of the pattern form a group, not literal text, and nothing is anchored, so
// the failure may sit anywhere in a longer message. A method may hold one run of underscores, as
// in UNLOCK_FILE. Text after BUSY is not looked at, so BUSY_TRANSACTION matches too.
bool IsLockedFileBusyError(std::string_view err) {
  // Compiled per call on purpose: nothing is shared between callers.
  RE2 busy(R"((method=[A-Z]+_*[A-Z]*, err=BUSY))");
  return RE2::PartialMatch(err, busy);
}

Result<std::pair<std::vector<::collection::FSMessage_SyncTreeNode>, std::uint64_t>> Client::GetSyncTree(
    const ID& collID, const collection::PermissionKeys& keys) {
  // Without a usable read signature the call ends here and nothing is sent.
  auto sign = ReadSignature(keys);
  if (!sign) return std::unexpected(sign.error());
  ::collection::FSRequest r;
  r.set_api_version(GetAPIVersion());
  r.set_method(::collection::SYNC_RULE_TREE);
  r.set_collection_id(collID.str());
  auto answer = CallAndCheckStatus(r, *sign);
  if (!answer) return std::unexpected(answer.error());
  const auto& tree = answer->sync_rule_tree();
  // The nodes are copied out because the answer dies with this call. The revision travels with
  // them, so a caller can tell whether a later tree is newer.
  return std::pair{std::vector<::collection::FSMessage_SyncTreeNode>(tree.nodes().begin(), tree.nodes().end()),
                   tree.rev_id()};
}

Result<std::vector<ID>> Client::Groups() {
  ::collection::FSRequest r;
  r.set_api_version(GetAPIVersion());
  r.set_method(::collection::GROUPS);
  // Setting 0 explicitly makes the field present in the request.
  r.set_seq(0);
  auto answer = CallAndCheckStatus(r, {});
  if (!answer) return std::unexpected(answer.error());
  std::vector<ID> ids;
  // ToID cuts or zero-fills an id to sixteen bytes, so ids of other lengths do not come back as
  // the server sent them.
  for (const auto& g : answer->groups().group_info()) ids.push_back(collection::ToID(g.group_id()));
  return ids;
}

}  // namespace zx::csclient
