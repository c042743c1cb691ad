#pragma once

// Data-anchor encrypted files: a file that begins with the marker is not ours to hash or upload.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs/fs.hpp"

namespace zx::watcher {

inline constexpr std::string_view kDataAnchorMarker = "KESTRAVON__SODS";

struct HashAndAnchor {
  std::string Hash;  // the content hash, as the node store keeps it; empty for an anchored file
  bool Anchored = false;
};

// Whether the open file begins with the marker, else its content hash; the file is left at its
// start either way.
Result<HashAndAnchor> GetHashAndCheckIfFileAnchored(platform::fs::File& file);

}  // namespace zx::watcher
