#pragma once

// Where a file of the provider's sync root lies in it. Paths are Windows paths ("C:\...") or
// this machine's own ("/..."), each with its own separators; names compare without regard to
// letter case, as on Windows.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zx::asyncjob {

// The elements of the lexical path from root to path ("a", "b", "f.txt"), with ".." elements
// where path lies outside root; fails when the two cannot be related (another volume, or one
// path relative and the other absolute).
Result<std::vector<std::string>> pathNodesBelow(std::string_view root, std::string_view path);

// Refuses a path that, cleaned, is not inside root, or whose real location (symbolic links
// followed) is not inside root's.
Status checkInsideSyncRoot(std::string_view root, std::string_view path);

}  // namespace zx::asyncjob
