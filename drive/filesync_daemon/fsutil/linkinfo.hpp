#pragma once

// The tag file ".zembrix-nosync.ptr" that names the collection whose root a local folder is,
// and the test that tells a link folder from an ordinary folder.

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"

namespace zx::fsutil {

struct LinkInfo {
  ID CollID{};
  // Made anew for every tag file written, so a rewritten tag file is told from an earlier one.
  ID Uid{};
  bool operator==(const LinkInfo&) const = default;
};

// The bytes of a tag file: three records of the stored-value encoding (the record type, the
// 16-byte array type, the value).
Result<std::string> EncodeLinkInfo(const LinkInfo& info);
// Reads a tag file written with any type numbers from 64 up and definitions in any order.
Result<LinkInfo> DecodeLinkInfo(std::string_view d);
Result<LinkInfo> GenerateNewLinkInfo(const ID& collID);

// FILE for a file, LINK for a folder holding a tag file, DIR for any other folder.
Result<osutil::FSType> PathToFSType(std::string_view path);

}  // namespace zx::fsutil
