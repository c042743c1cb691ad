#pragma once

// The downloads folder of the user's default collection, where the web application saves drive
// files and mail attachments under a free name.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "drive/filesync_daemon/collection/entry.hpp"
#include "drive/filesync_daemon/collection/id.hpp"

namespace zx::cached {
class FilesyncUser;
}
namespace zx::collection {
class DeviceKeyI;
}
namespace zx::csclient {
class csConfigI;
}

namespace zx::webfetch {

inline constexpr std::string_view kDownloadsFolderName = "Zembrix Downloads";

// The folder in the default collection's root, created on first use.
Result<collection::ID> GetDownloadsFolderID(cached::FilesyncUser& user);

// A name for the file that no listed entry holds, ignoring letter case: "report (2).pdf" beside
// "report.pdf" and "report (1).pdf".
Result<std::string> HandleDuplicates(const std::string& fileName, const std::vector<collection::Entry>& entries);

Status CreateFileInDownloads(cached::FilesyncUser& user, const std::string& fileName, std::string_view content,
                             const std::string& trace, const collection::ID& folderID);

// An all-zero version saves the newest one.
Status DownloadDriveFile(const csclient::csConfigI& config, std::shared_ptr<collection::DeviceKeyI> deviceKey,
                         cached::FilesyncUser& user, const std::string& fileName, const std::string& trace,
                         const collection::ID& collID, const collection::ID& fileID,
                         const collection::Version& version);

// The content as standard base64 text; bad text fails before anything is looked up.
Status DownloadAttachment(std::string_view contentBase64, cached::FilesyncUser& user, const std::string& fileName,
                          const std::string& trace);

}  // namespace zx::webfetch
