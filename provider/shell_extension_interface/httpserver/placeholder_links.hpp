#pragma once

// The links of an item of a sync root: its page in the local web application (with the user),
// the share dialog of a folder there, and its page in the public web application for pasting
// elsewhere; for a file also who holds its lock on the server.

#include <string>
#include <string_view>

#include "common/context.hpp"
#include "common/error.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httpserver {

// An identity in text form with the user's two local addresses.
struct LinkedEntry {
  httptype::EntryInfo Info;
  std::string DriveDaemonAddr;
  std::string LocalWebappAddress;
};

inline constexpr std::string_view kDownloadsFolderName = "Zembrix Downloads";

// The lock holder is asked of the drive client under ctx.
zx::Result<httptype::PlaceholderURL> GeneratePlaceholderURL(const zx::Context& ctx, std::string_view syncRootPath,
                                                            std::string_view cleanPath, std::string_view userID,
                                                            const LinkedEntry& entry);
// The folder's page below the base: a link folder's is its linked collection's root folder.
zx::Result<std::string> generateLinkOrDirViewURL(std::string_view baseURL, std::string_view collUUID,
                                                 std::string_view entryUUID, std::string_view linkedCollUUID,
                                                 bool isLink, std::string_view rootDirUUID);
// "Zembrix Downloads" (any case) directly in the sync root, of the user's default collection.
bool isDownloadsFolder(std::string_view cleanPath, std::string_view syncRootPath, std::string_view collUUID,
                       std::string_view defaultCollUUID);

}  // namespace zx::skyfold::httpserver
