#pragma once

// The rule for one element of a local path made from a name the server gave.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::skyfold::osutil {

// What a refused segment carries beside the text "invalid Windows path segment %q: %s".
struct InvalidWindowsPathSegmentError : zx::ErrorDetail {
  std::string Segment;
  std::string Reason;
};

inline constexpr char32_t firstNonControlRune = 32;

// No error, or an error with an InvalidWindowsPathSegmentError detail: the first failing check
// of empty, "." or "..", a trailing blank, a trailing dot, a control or reserved character, and
// a device name (those Windows opens as devices, "CON .txt", "COM0" and "CONIN$" among them).
zx::Status ValidateWindowsPathSegment(std::string_view segment);

// The local path of a server-named item in a folder: refused unless the name is one valid
// segment and the joined path is a direct child of the folder, so that no name from the server
// can reach outside the folder it was listed in.
zx::Result<std::string> JoinServerName(std::string_view folder, std::string_view name);

}  // namespace zx::skyfold::osutil
