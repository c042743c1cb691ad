/*
 * Renames or moves one node for a caller that holds only ids, versions and plain names, and first
 * gathers the rest: signing keys, the parent's record and the parent's unwrapped key. Both calls
 * branch on the collection's protocol version. Protocol 1 takes its keys from the collection
 * itself, while protocol 2 looks up the maintaining ACL nodes in the collection's ACL tree and
 * signs with their keys. The write comes last, so a missing key, a failed fetch or a refused move
 * ends the call before anything is changed on the server.
 */
#include "drive/filesync_daemon/csclient/rename_move.hpp"

#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/csclient/reads.hpp"
#include "drive/filesync_daemon/csclient/request_support.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient {

namespace {

using collection::kNewest;
constexpr std::int64_t kListingLimit = 500;

// A node that is in the tree but has no keys counts as missing, so callers may dereference Keys on
// success. The pointer leads into coll's own tree and holds only while that tree is left
// unchanged.
Result<const collection::ACLNode*> maintainer(const collection::CollectionV2& coll, const ID& id) {
  auto it = coll.ACLTree.find(id);
  if (it == coll.ACLTree.end() || !it->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
  return &it->second;
}

// An error is passed on and the target list stays as it was. Duplicates are not removed, so
// callers compare maintainer ids first and append only for a second, different node.
Status append(SigningKeys& to, Result<SigningKeys> more) {
  if (!more) return std::unexpected(more.error());
  to.insert(to.end(), more->begin(), more->end());
  return {};
}

// Protocol 1: who signs a write (the writer key) and who reads the parent (the reader key).
Result<std::pair<SigningKeys, std::optional<collection::PrivateKey>>> v1WriteKeys(
    const collection::PermissionKeys& keys) {
  // The writer key is checked before the reader key, so a set that lacks both reports the missing
  // writer. Both lookups are local, which lets protocol 1 calls fail before a request goes out.
  auto sign = WriteSignature(keys);
  if (!sign) return std::unexpected(sign.error());
  auto reader = keys.ReaderKey(kNewest);
  if (!reader) return fail(ErrReaderKeyNil);
  return std::pair{std::move(*sign), std::move(reader)};
}

// The server's name of a node: the first entry of the listing with its id ("" when none).
std::string serverName(const std::vector<collection::Entry>& entries, const ID& eID) {
  for (const auto& e : entries)
    if (e.ID == eID) return e.Name;
  return {};
}

// The message is empty and the three fields carry the facts. The test finds the entry by that
// empty message, so text added here has to be matched there.
void warnNameDiffers(const std::string& userID, const std::string& serverNodeName, const std::string& inputNodeName) {
  logging::Entry()
      .WithField("userID", userID)
      .WithField("serverNodeName", serverNodeName)
      .WithField("inputNodeName", inputNodeName)
      .Warn("");
}

}  // namespace

// Works from the node outward: its maintainer and keys, then the parent's record, maintainer and
// key. fstype matters only in protocol 2, where it goes into the maintainer lookup. The node's
// version is the caller's and the parent's comes from the record fetched here; a stale node
// version comes back as the server's VERSION_MISMATCH.
Status Client::RenameID(const collection::CollectionI& coll, const ID& parentID, const ID& eID,
                        const collection::Version& eVer, ::collection::FSType fstype, const std::string& newName,
                        const collection::Version& newVer) {
  const auto& keys = keysOf(coll);
  const ID collID = coll.GetID();
  switch (coll.ProtocolVersion()) {
    case 1: {
      auto v1 = v1WriteKeys(keys);
      if (!v1) return std::unexpected(v1.error());
      auto& [sign, reader] = *v1;
      auto parent = FetchDirWithoutEntriesV1(collID, parentID, reader);
      if (!parent) return std::unexpected(parent.error());
      // The whole set of reader keys is handed over, not just the newest, because the parent's key
      // may have been wrapped for an older key version.
      auto parentKey = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(), keys.ReaderKeys, GetUserID());
      if (!parentKey) return std::unexpected(parentKey.error());
      auto r = Rename(sign, collID.str(), eID.str(), eVer.str(), *parentKey, parentID.str(), parent->version(),
                      newName, newVer.str());
      if (!r) return std::unexpected(r.error());
      return {};
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto maintainerID = GetEntityMaintainerID(*this, collID, eID, fstype, keys, false);
      if (!maintainerID) return std::unexpected(maintainerID.error());
      // An ACL node is its own maintainer, so equal ids mean the renamed node is itself an ACL
      // node. This picks the write at the end of the case.
      const bool isACLNode = *maintainerID == eID;
      auto node = maintainer(*v2, *maintainerID);
      if (!node) return std::unexpected(node.error());
      // An ACL node's own name is sealed for its READER key, which every grantee can open.
      auto nodeReadKey = (*node)->Keys->ReaderKey(kNewest);
      if (!nodeReadKey) return fail(ErrReaderKeyNil);
      auto sign = ACLNodeWriteSignature(keys, *(*node)->Keys, (*node)->ID);
      if (!sign) return std::unexpected(sign.error());
      auto parent = FetchDirWithoutEntriesV2(collID, parentID, keys.AccessKey(kNewest));
      if (!parent) return std::unexpected(parent.error());
      auto parentMaintainer = maintainer(*v2, collection::ToID(parent->maintainer_id()));
      if (!parentMaintainer) return std::unexpected(parentMaintainer.error());
      // The parent's maintainer signs too when it is another node. A file kept by node N in a
      // directory kept by N is signed for N once; an ACL node A in that directory is signed for A
      // and then for N.
      if ((*parentMaintainer)->ID != *maintainerID) {
        if (auto st = append(*sign, ACLNodeWriteSignature(keys, *(*parentMaintainer)->Keys, (*parentMaintainer)->ID));
            !st)
          return st;
      }
      // Unlike protocol 1, the parent's key is opened with the reader keys of the parent's
      // maintainer. The renamed node's own keys would be the wrong set when it is an ACL node.
      auto parentKey = collection::UnwrapFSKWithKeyVersion(parent->wrapped_dir_key(),
                                                           (*parentMaintainer)->Keys->ReaderKeys, GetUserID());
      if (!parentKey) return std::unexpected(parentKey.error());
      const auto parentVer = collection::ToVersion(parent->version());
      // This rename also rewrites the name sealed in the node itself, so it needs the node's read
      // key beside the parent's key. Rename, for other nodes, gets the parent's key alone.
      if (isACLNode) return RenameACLNode(collID, eID, eVer, newName, newVer, *nodeReadKey, *sign, *parentKey, parentVer);
      auto r = Rename(*sign, collID.str(), eID.str(), eVer.str(), *parentKey, parentID.str(), parent->version(),
                      newName, newVer.str());
      if (!r) return std::unexpected(r.error());
      return {};
    }
    default:
      return fail(ErrInvalidProtocolVersion);
  }
}

// Reads both parents before it writes: the old one for the server's name of the node, the new one
// for the key and version that go into the write. eName is the name that is sent, so for an
// ordinary node a differing name means a move and a rename in one, after a warning.
Status Client::MoveID(const collection::CollectionI& coll, const ID& parentID, const ID& eID, const std::string& eName,
                      const collection::Version& eVer, ::collection::FSType fstype, const ID& newParentID,
                      const collection::Version& newVer) {
  const auto& keys = keysOf(coll);
  const ID collID = coll.GetID();
  const std::string userID = GetUserID();
  switch (coll.ProtocolVersion()) {
    case 1: {
      auto v1 = v1WriteKeys(keys);
      if (!v1) return std::unexpected(v1.error());
      auto& [sign, reader] = *v1;
      auto oldParent = FetchDirWithLimit(collID, parentID, reader, false, false, kListingLimit);
      if (!oldParent) return std::unexpected(oldParent.error());
      auto entries = collection::ParseEntries(*oldParent, coll, keys, false, userID);
      if (!entries) return std::unexpected(entries.error());
      auto name = serverName(*entries, eID);
      if (eName != name) warnNameDiffers(userID, name, eName);
      auto newParent = FetchDirWithLimit(collID, newParentID, reader, false, false, kListingLimit);
      if (!newParent) return std::unexpected(newParent.error());
      auto newParentKey = collection::UnwrapFSKWithKeyVersion(newParent->wrapped_dir_key(), keys.ReaderKeys, userID);
      if (!newParentKey) return std::unexpected(newParentKey.error());
      return Move(sign, collID.str(), eID.str(), eVer.str(), eName, *newParentKey, newParent->version(),
                  newParentID.str(), newVer.str());
    }
    case 2: {
      const auto* v2 = collection::ToV2(coll);
      if (!v2) return fail(collection::ErrExpectedCollectionV2);
      auto access = keys.AccessKey(kNewest);
      auto oldParent = FetchDirV2WithLimit(collID, parentID, access, false, false, false, false, kListingLimit);
      if (!oldParent) return std::unexpected(oldParent.error());
      auto oldMaintainer = maintainer(*v2, collection::ToID(oldParent->maintainer_id()));
      if (!oldMaintainer) return std::unexpected(oldMaintainer.error());
      auto newParent = FetchDirV2WithLimit(collID, newParentID, access, false, false, false, false, kListingLimit);
      if (!newParent) return std::unexpected(newParent.error());
      // From here on both parents have the same maintainer, so the lookup below finds the node
      // that oldMaintainer already points to.
      if (newParent->maintainer_id() != oldParent->maintainer_id()) return fail(ErrBetweenCollectionsMove);
      auto newMaintainer = maintainer(*v2, collection::ToID(newParent->maintainer_id()));
      if (!newMaintainer) return std::unexpected(newMaintainer.error());
      if (!(*newMaintainer)->Keys->ACLWriterKey(kNewest)) return fail(ErrWriterKeyNil);
      auto entries = collection::ParseEntries(*oldParent, coll, *(*oldMaintainer)->Keys, false, userID);
      if (!entries) return std::unexpected(entries.error());
      auto name = serverName(*entries, eID);
      auto maintainerID = GetEntityMaintainerID(*this, collID, eID, fstype, keys, false);
      if (!maintainerID) return std::unexpected(maintainerID.error());
      if (eName != name) {
        warnNameDiffers(userID, name, eName);
        // An ordinary node goes on with eName after the warning, but an ACL node is refused: Move
        // is given the new parent's key and no read key of the node, so the name sealed in the
        // node itself could not be rewritten along with it.
        if (*maintainerID == eID) return fail(std::string(ErrMoveAndRenameACLNode));
      }
      auto node = maintainer(*v2, *maintainerID);
      if (!node) return std::unexpected(node.error());
      auto sign = ACLNodeWriteSignature(keys, *(*node)->Keys, (*node)->ID);
      if (!sign) return std::unexpected(sign.error());
      // Moving an ACL node A between two directories of N signs for A and N; moving a file kept by
      // N signs for N once.
      if (*maintainerID != (*newMaintainer)->ID) {
        if (auto st = append(*sign, ACLNodeWriteSignature(keys, *(*newMaintainer)->Keys, (*newMaintainer)->ID)); !st)
          return st;
      }
      auto newParentKey = collection::UnwrapFSKWithKeyVersion(newParent->wrapped_dir_key(),
                                                              (*newMaintainer)->Keys->ReaderKeys, userID);
      if (!newParentKey) return std::unexpected(newParentKey.error());
      return Move(*sign, collID.str(), eID.str(), eVer.str(), eName, *newParentKey, newParent->version(),
                  newParentID.str(), newVer.str());
    }
    default:
      return fail(ErrInvalidProtocolVersion);
  }
}

}  // namespace zx::csclient
