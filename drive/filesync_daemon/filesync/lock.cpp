#include "drive/filesync_daemon/filesync/lock.hpp"

#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/csclient/errors.hpp"
#include "drive/filesync_daemon/csclient/reads.hpp"
#include "drive/filesync_daemon/csclient/signatures.hpp"
#include "proto/collections.pb.h"

namespace zx::filesync {

namespace {

using csclient::SigningKeys;

Result<SigningKeys> writerV1(const collection::CollectionV1& collV1) {
  if (!collV1.Keys) return fail(csclient::ErrWriterKeyNil);
  return csclient::WriteSignature(*collV1.Keys);
}

// The signature of a writer of the ACL node that maintains the file.
Result<SigningKeys> writerV2(csclient::CSClientI& ws, const collection::CollectionV2& collV2, const ID& eID) {
  if (!collV2.Keys) return fail(csclient::ErrAccessKeyNil);
  auto maintainer = csclient::GetEntityMaintainerID(ws, collV2.GetID(), eID, ::collection::FILE, *collV2.Keys, false);
  if (!maintainer) return std::unexpected(maintainer.error());
  auto node = collV2.ACLTree.find(*maintainer);
  if (node == collV2.ACLTree.end() || !node->second.Keys) return fail(collection::ErrMaintainerACLNodeMissing);
  return csclient::ACLNodeWriteSignature(*collV2.Keys, *node->second.Keys, node->first);
}

Status outcome(const csclient::LockResult& r) { return r.err; }

Status lockWith(csclient::CSClientI& ws, const ID& collID, const ID& eID, const Result<SigningKeys>& keys,
                std::chrono::duration<double> canForceUnlockAfter) {
  if (!keys) return fail(keys.error());
  // The request counts whole seconds; the fraction is dropped.
  auto seconds = std::chrono::duration<double>(std::chrono::floor<std::chrono::seconds>(canForceUnlockAfter));
  return outcome(ws.LockFile(collID.view(), eID.view(), *keys, seconds));
}

Status unlockWith(csclient::CSClientI& ws, const ID& collID, const ID& eID, const Result<SigningKeys>& keys) {
  if (!keys) return fail(keys.error());
  return outcome(ws.UnlockFile(collID.view(), eID.view(), *keys));
}

}  // namespace

Status lockFileV1(csclient::CSClientI& ws, const collection::CollectionV1& collV1, const ID& eID,
                  std::chrono::duration<double> canForceUnlockAfter) {
  return lockWith(ws, collV1.GetID(), eID, writerV1(collV1), canForceUnlockAfter);
}

Status lockFileV2(csclient::CSClientI& ws, const collection::CollectionI& collI, const ID& eID,
                  std::chrono::duration<double> canForceUnlockAfter) {
  const auto* collV2 = collection::ToV2(collI);
  if (!collV2) return fail(collection::ErrExpectedCollectionV2);
  return lockWith(ws, collV2->GetID(), eID, writerV2(ws, *collV2, eID), canForceUnlockAfter);
}

Status unlockFileV1(csclient::CSClientI& ws, const collection::CollectionV1& collV1, const ID& eID) {
  return unlockWith(ws, collV1.GetID(), eID, writerV1(collV1));
}

Status unlockFileV2(csclient::CSClientI& ws, const collection::CollectionV2& collV2, const ID& eID) {
  return unlockWith(ws, collV2.GetID(), eID, writerV2(ws, collV2, eID));
}

Status LockFile(csclient::CSClientI& ws, const collection::CollectionI& collI, const ID& eID,
                std::chrono::duration<double> canForceUnlockAfter) {
  switch (collI.ProtocolVersion()) {
    case 1: {
      const auto* collV1 = collection::ToV1(collI);
      if (!collV1) return fail(collection::ErrExpectedCollectionV1);
      return lockFileV1(ws, *collV1, eID, canForceUnlockAfter);
    }
    case 2:
      return lockFileV2(ws, collI, eID, canForceUnlockAfter);
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
}

Status UnlockFile(csclient::CSClientI& ws, const collection::CollectionI& collI, const ID& eID) {
  switch (collI.ProtocolVersion()) {
    case 1: {
      const auto* collV1 = collection::ToV1(collI);
      if (!collV1) return fail(collection::ErrExpectedCollectionV1);
      return unlockFileV1(ws, *collV1, eID);
    }
    case 2: {
      const auto* collV2 = collection::ToV2(collI);
      if (!collV2) return fail(collection::ErrExpectedCollectionV2);
      return unlockFileV2(ws, *collV2, eID);
    }
    default:
      return fail(collection::ErrInvalidProtocolVersion);
  }
}

}  // namespace zx::filesync
