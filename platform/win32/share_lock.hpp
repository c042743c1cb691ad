#pragma once

// Share modes held across programs: one lock file per file identity in the state folder, on
// which each handle holds open-file-description locks for the data access it has and for the
// access it denies others. The kernel drops the locks with the last descriptor, so a holder
// that crashes releases its share.

#include <string>

#include "common/error.hpp"
#include "platform/win32/types.hpp"

namespace zx::platform::win32 {

struct ShareRequest {
  DWORD access = 0;  // the handle's access rights
  DWORD share = 0;   // FILE_SHARE_* it grants
  // False for an oplock: checked like any open, but it holds no share afterwards, so later
  // opens get in (on Windows they break the oplock).
  bool hold = true;
};

// The share lock of a new handle on the file with this identity: the descriptor to keep while
// the handle is open, or -1 when it holds none. ERROR_SHARING_VIOLATION
// (as the code of the error) when another handle conflicts.
Result<int> TakeShare(const std::string& file_identity, const ShareRequest& request);

}  // namespace zx::platform::win32
