#pragma once

// Which extra keys sign a request, by what it does and the collection's protocol version:
// reads prove membership, writes prove the writer role of the collection (protocol 1) or of
// the ACL node that maintains what is written (protocol 2).

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/acl.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"

namespace zx::csclient {

// Protocol 1: the newest reader key; protocol 2: the newest access key.
Result<SigningKeys> ReadSignature(const collection::PermissionKeys& collKeys);
// Protocol 1 only: the newest writer key.
Result<SigningKeys> WriteSignature(const collection::PermissionKeys& collKeys);
// Protocol 2 only: the newest access key, then the node's newest ACL writer key.
Result<SigningKeys> ACLNodeWriteSignature(const collection::PermissionKeys& collKeys,
                                          const collection::ACLPermission& aclNodeKeys, const ID& maintainerID);
// Protocol 2 only: the newest access key, then the node's newest ACL_WRITER key.
Result<SigningKeys> ACLNodeACLWriteSignature(const collection::PermissionKeys& collKeys,
                                             const collection::ACLPermission& aclNodeKeys, const ID& maintainerID);

}  // namespace zx::csclient
