#pragma once

// The statement that a granter signs for each role handed out in a grant, and the small rules
// around it: the recipient lower-cased, and VIEWER sent as READER.

#include <cstdint>
#include <string>
#include <string_view>

namespace zx::collection {

// The role a grant sends for a granted role: VIEWER travels as READER (with view_only set
// for users), every other role as itself.
int SentRole(int role);

// "<recipient>,<recipient key version>,<collection UUID>,<role name>,<role key version>,
// <SHA-256 of wrapped_key in hex>", the recipient lower-cased (a user id, or a group's UUID
// text) and the role as sent.
std::string GrantStatement(std::string_view recipient, std::uint64_t recipient_key_version,
                           std::string_view collection_uuid, int role, std::uint64_t role_key_version,
                           std::string_view wrapped_key);

}  // namespace zx::collection
