#pragma once

// Collection-level grants: each granted role key sealed for a user's or a group's public key and
// signed by the sharing user over what was sealed for whom. GRANT itself and the building of its
// `grant` part are methods of `Client` (client.hpp).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "drive/filesync_daemon/collection/permission_keys.hpp"
#include "drive/filesync_daemon/csclient/keys.hpp"

namespace collection {
class FSRequest_Grant_RoleInfo;
class FSRequest_Grant_User_RoleInfo;
enum FSRole : int;
}  // namespace collection

namespace zx::csclient {

// The signed text "recipient,recipientKeyVersion,collection UUID,role,wrappedKeyVersion,sha256"
// (recipient lower-cased, hash in lower-case hex) and the sharer's signature of it.
Result<std::pair<std::string, std::string>> generateKeySignature(const ID& cID, const PrivateKeyI& signingKey,
                                                                 std::string_view wrapped, std::string_view recipient,
                                                                 std::uint64_t recipientKeyVersion,
                                                                 std::string_view role,
                                                                 std::uint64_t wrappedKeyVersion);

// One role key sealed for a user recipient, with the recipient key version that sealed it.
Result<std::pair<::collection::FSRequest_Grant_User_RoleInfo, std::uint64_t>> userGrantRequest(
    const PrivateKeyI& sharerSignKey, const collection::SharedCollectionRecipient& recipient, const ID& collID,
    ::collection::FSRole role, const collection::PrivateKey& roleKey, bool viewOnly);

// One role key sealed for a group, with the group key version that sealed it.
Result<std::pair<::collection::FSRequest_Grant_RoleInfo, std::uint64_t>> groupGrantRequest(
    const PrivateKeyI& sharerSignKey, const collection::PublicKeyI& groupPubKey, std::string_view groupID,
    const ID& collID, ::collection::FSRole role, const collection::PrivateKey& roleKey);

class Client;

// A group's public key from the local crypto service, and the group's id.
Result<std::pair<ID, std::shared_ptr<const collection::PublicKeyI>>> groupPublicKey(const Client& c,
                                                                                   std::string_view groupUUID);

}  // namespace zx::csclient
