/*
 * Opens sealed activity-log records and recovers the file names their entries refer to. A record
 * is first decrypted with the log-viewer key of its version and parsed; the resulting entry still
 * holds its name sealed, and a second step unwraps the parent directory's key with reader keys and
 * decrypts the name with that. For protocol 2 the reader keys come from the ACL node that the
 * entry's first node points to. Failures are returned as errors, not as a partly filled result.
 */
#include "drive/filesync_daemon/activitylogs/decrypt_logs.hpp"

#include "common/base64.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::activitylogs {

namespace pb = ::collection;
using logging::UserField;

Result<LogEntry> DeserializeLogEntry(const collection::PermissionRoleKey& logViewerKeys,
                                     const pb::FSMessage_Logs_LogEntry& entry, std::string_view userID) {
  const auto collID = collection::ToID(entry.collection_id());
  auto log = UserField(std::string(userID)).WithField("collID", collID.UUID());
  auto key = logViewerKeys.find(static_cast<std::int64_t>(entry.key_version()));
  if (key == logViewerKeys.end()) {
    log.WithField("missingLogViewerKeyVersion", entry.key_version()).Warn("Not fetching log key history");
    // A missing version is an error for this record; no other version's key is tried in its place.
    return fail(ErrMissingLogViewerKey);
  }
  auto plain = key->second.Unwrap(entry.payload(), entry.key_version());
  if (!plain) {
    log.WithField("err", plain.error()).WithField("idx", entry.idx()).Error("Unable to decrypt the log payload");
    return fail(plain.error());
  }
  auto decoded = ParseLogEntry(*plain, userID);
  if (!decoded) {
    log.WithField("err", decoded.error()).WithField("idx", entry.idx()).Error("Unable to unmarshal the log payload");
    return fail(decoded.error());
  }
  decoded->Idx = entry.idx();
  decoded->GlobalIdx = entry.global_idx();
  decoded->EntryTS = entry.entry_ts();
  // Base64url, because the naming step parses `CollID` back with `Base64URLIDToID`.
  decoded->CollID = base64::encode(entry.collection_id(), base64::Variant::url);
  decoded->Notification = entry.user_notification();
  // A version of 0 later makes `AddLogMetadata` pass over the entry's own keys and go to the
  // snapshot.
  decoded->Metadata.Version = entry.version();
  return decoded;
}

Result<std::string> DecryptLogEntryUsingParentDirKey(std::string_view encryptedName, std::string_view wrappedKey,
                                                     std::int64_t keyVersion,
                                                     const collection::PermissionRoleKey& readerKeys,
                                                     std::string_view userID) {
  auto wrapped = base64::decode(wrappedKey);
  if (!wrapped) return fail(wrapped.error());
  pb::FSWrappedKey fsk;
  fsk.set_wrapped_key(std::move(*wrapped));
  fsk.set_key_version(static_cast<std::uint64_t>(keyVersion));
  auto dirKey = collection::UnwrapFSKWithKeyVersion(fsk, readerKeys, userID);
  if (!dirKey) return fail(dirKey.error());
  auto name = base64::decode(encryptedName);
  if (!name) return fail(name.error());
  return collection::DecryptFilename(*dirKey, *name, userID);
}

namespace {

// An ACL change, or a folder just made shareable, concerns the ACL node itself.
bool concernsACLNode(const LogEntry& entry) {
  if (entry.Action == "acl_change") return true;
  const auto& steps = entry.Metadata.Updates;
  // The size test guards the two index reads. Steps `ACL`, `REWRAP` and then anything else match;
  // `REWRAP`, `ACL` does not, nor does a lone `ACL`.
  return entry.Action == "update_collection" && steps.size() >= 2 && steps[0].Op == "ACL" && steps[1].Op == "REWRAP";
}

}  // namespace

Result<NameFromMetadata> AddFileNamesUsingMetadataV2(const collection::CollectionI& coll, const LogEntry& entry,
                                                     std::string_view userID) {
  if (entry.Metadata.Nodes.empty()) return fail("log entry has no nodes");
  const Node& node = entry.Metadata.Nodes[0];
  auto readKeyNode = collection::UUIDToID(node.ReadKeyNodeID);
  if (!readKeyNode) return fail(readKeyNode.error());
  const auto* v2 = collection::ToV2(coll);
  if (!v2) return fail(collection::ErrExpectedCollectionV2);
  auto acl = v2->ACLTree.find(*readKeyNode);
  if (acl == v2->ACLTree.end()) return fail(ErrorNoReadACLNode);
  // Decided before any decryption: the ACL node's name is already readable here, so these entries
  // need no reader keys.
  if (concernsACLNode(entry)) return NameFromMetadata{acl->second.Name, true};
  static const collection::PermissionRoleKey noKeys;
  // A node without `Keys` gets the empty set, so a null pointer is not dereferenced and the unwrap
  // is left to report the outcome.
  const auto& readerKeys = acl->second.Keys ? acl->second.Keys->ReaderKeys : noKeys;
  auto name = DecryptLogEntryUsingParentDirKey(node.Name, node.ParentDirKey.WrappedKey, node.ParentDirKey.KeyVersion,
                                               readerKeys, userID);
  if (!name) return fail(name.error());
  return NameFromMetadata{std::move(*name), false};
}

}  // namespace zx::activitylogs
