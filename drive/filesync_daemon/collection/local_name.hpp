#pragma once

// The one rule every name from the server (decrypted, or kept in the clear) passes before it
// becomes an element of a local path: link folders, conflict copies, applied snapshots, export
// folders. Such a name must be one that Windows keeps as it stands (winpath::name_fault) and
// must not be one of the client's own hidden ".zembrix-nosync." files, in any letter case.

#include <string_view>

#include "common/error.hpp"

namespace zx::collection {

inline constexpr ErrorKind ErrUnsafeLocalName{"name cannot be a local file or folder name"};

// ErrUnsafeLocalName with the reason ("a name is a device name", ...). The name itself stays
// out of the error, since errors reach the logs.
Status CheckLocalName(std::string_view name);

}  // namespace zx::collection
