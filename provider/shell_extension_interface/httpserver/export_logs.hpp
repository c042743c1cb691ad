#pragma once

// The log export: one user's log files, the provider's, the drive client's and the navigation
// listener's, streamed as a ZIP archive that is written while the client downloads it.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/fs/fs.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"

namespace zx::zip {
class ZipWriter;
class ContentReader;
}

namespace zx::skyfold::httpserver {

// Registered as GET "/user/export-logs"; the mode names the files that are taken.
handlerFunc exportUserLogsRoute(std::string mode);

httpResult exportUserLogsHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                 const zx::log::Entry& log, const std::string& mode);

// "attachment; filename=\"logs_<id>.zip\"" with '"' and '\' of the id escaped, so that an id
// cannot end the quoted name.
std::string exportContentDisposition(const std::string& userID);

// One log file on its way into its entry, copied a buffer at a time so that the download gets
// each part as soon as it is compressed.
struct logFileCopy {
  std::string path;
  platform::fs::File file;
  std::unique_ptr<zip::ContentReader> reader;
  std::int64_t bytes = 0;
  ~logFileCopy();
};

// Starts the entry of one log file of the logs folder under its base name (".gz" inflated, that
// suffix gone), with no modification time, and opens the file; nothing to copy when the entry
// stays empty. A file that is missing, or that is not a regular file (a link is not followed),
// adds nothing.
zx::Result<std::unique_ptr<logFileCopy>> zipAFileIfExists(const std::string& path, zip::ZipWriter& zip,
                                                          const zx::log::Entry& log);
// Copies the next buffer of the file into its entry; false once the file has been copied whole.
zx::Result<bool> copyLogFileChunk(logFileCopy& copy, zip::ZipWriter& zip, std::span<char> buffer);
// Closes the file once its copy has ended, whatever way.
void closeLogFile(logFileCopy& copy, const zx::log::Entry& log);

}  // namespace zx::skyfold::httpserver
