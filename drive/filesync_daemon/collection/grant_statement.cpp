#include "drive/filesync_daemon/collection/grant_statement.hpp"

#include <fmt/format.h>

#include "common/digest.hpp"
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "drive/filesync_daemon/collection/enums.hpp"
#include "proto/collections.pb.h"

namespace zx::collection {

int SentRole(int role) { return role == ::collection::VIEWER ? ::collection::READER : role; }

std::string GrantStatement(std::string_view recipient, std::uint64_t recipient_key_version,
                           std::string_view collection_uuid, int role, std::uint64_t role_key_version,
                           std::string_view wrapped_key) {
  return fmt::format("{},{},{},{},{},{}", utf8::ToLower(recipient), recipient_key_version, collection_uuid,
                     EnumText(::collection::FSRole_descriptor(), SentRole(role)), role_key_version,
                     digest::sha256_hex(wrapped_key));
}

}  // namespace zx::collection
