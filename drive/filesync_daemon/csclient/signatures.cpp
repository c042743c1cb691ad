/*
 * Chooses the keys that sign a request from the collection's protocol version and the kind of
 * access. The public functions check the version, take the newest key of the role and wrap it as a
 * signer; both ACL node functions share one helper and differ in the node key, the role and the
 * error for a missing key. Nothing is signed here, and a missing key or an unsuitable version is
 * returned as an error.
 */
#include "drive/filesync_daemon/csclient/signatures.hpp"

#include <optional>

#include "drive/filesync_daemon/csclient/errors.hpp"

namespace zx::csclient {
namespace {

using collection::kNewest;

Result<std::shared_ptr<const SigningKeyI>> accessSigningKey(const collection::PermissionKeys& collKeys) {
  auto access = collKeys.AccessKey(kNewest);
  if (!access) return fail(ErrAccessKeyNil);
  return std::make_shared<SigningKey>(FSRole::ACCESS, SharedKey(*access));
}

Result<SigningKeys> aclNodeSignature(const collection::PermissionKeys& collKeys,
                                     const std::optional<collection::PrivateKey>& nodeKey, const ErrorKind& missing,
                                     ACLRole role, const ID& maintainerID) {
  // The version is tested before the keys, so a protocol 1 collection gets the version error
  // whichever keys it holds. A missing access key is likewise reported before a missing node key.
  if (collKeys.ProtocolVersion != 2) return fail(ErrInvalidProtocolVersion);
  auto access = accessSigningKey(collKeys);
  if (!access) return std::unexpected(access.error());
  if (!nodeKey) return fail(missing);
  // The order is fixed: the access signer first, then the node signer, which carries the
  // maintainer's ID.
  return SigningKeys{*access, std::make_shared<ACLSigningKey>(SharedKey(*nodeKey), role, maintainerID)};
}

}  // namespace

Result<SigningKeys> ReadSignature(const collection::PermissionKeys& collKeys) {
  switch (collKeys.ProtocolVersion) {
    case 1: {
      auto reader = collKeys.ReaderKey(kNewest);
      if (!reader) return fail(ErrReaderKeyNil);
      return SigningKeys{std::make_shared<SigningKey>(FSRole::READER, SharedKey(*reader))};
    }
    case 2: {
      auto access = accessSigningKey(collKeys);
      if (!access) return std::unexpected(access.error());
      return SigningKeys{*access};
    }
    // Versions other than 1 and 2 are refused, even if the keys are present.
    default: return fail(ErrInvalidProtocolVersion);
  }
}

Result<SigningKeys> WriteSignature(const collection::PermissionKeys& collKeys) {
  // Protocol 2 writes are signed with a node's key instead, through the two functions below.
  if (collKeys.ProtocolVersion != 1) return fail(ErrInvalidProtocolVersion);
  auto writer = collKeys.WriterKey(kNewest);
  if (!writer) return fail(ErrWriterKeyNil);
  return SigningKeys{std::make_shared<SigningKey>(FSRole::WRITER, SharedKey(*writer))};
}

Result<SigningKeys> ACLNodeWriteSignature(const collection::PermissionKeys& collKeys,
                                          const collection::ACLPermission& aclNodeKeys, const ID& maintainerID) {
  return aclNodeSignature(collKeys, aclNodeKeys.WriterKey(kNewest), ErrWriterKeyNil, ACLRole::WRITER, maintainerID);
}

Result<SigningKeys> ACLNodeACLWriteSignature(const collection::PermissionKeys& collKeys,
                                             const collection::ACLPermission& aclNodeKeys, const ID& maintainerID) {
  return aclNodeSignature(collKeys, aclNodeKeys.ACLWriterKey(kNewest), ErrACLWriterKeyNil, ACLRole::ACL_WRITER,
                          maintainerID);
}

}  // namespace zx::csclient
