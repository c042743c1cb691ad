#pragma once

// The collection package's named errors. Callers compare against these values (err.is(...)),
// also when other errors wrap them.

#include <cstdint>

#include "common/error.hpp"

namespace zx::collection {

inline constexpr ErrorKind ErrExpectedCollectionV1{"not a collection V1"};
inline constexpr ErrorKind ErrExpectedCollectionV2{"not a collection V2"};
inline constexpr ErrorKind ErrMaintainerACLNodeMissing{"missing a maintainer acl node"};
inline constexpr ErrorKind ErrACLNodeNotFound{"acl node not found in cache"};
inline constexpr ErrorKind ErrInvalidProtocolVersion{"invalid protocol version"};
inline constexpr ErrorKind ErrMissingCollRoleKey{"UnwrapFSKWithVersion: missing key version"};

// What key-unwrapping operations return when no key of the asked version is held:
// ErrMissingCollRoleKey beneath "missing decrypt key version <version>".
Error MissingDecryptKeyVersion(std::int64_t version);

}  // namespace zx::collection
