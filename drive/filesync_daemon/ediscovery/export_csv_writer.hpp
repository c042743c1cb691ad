#pragma once

// The CSV files of the drop folder (Log.csv, error_log.csv and the access reports): opened for
// appending, given their header row only when new, and written by every part of a job through
// one lock, so that rows of different callers never interleave.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/fs/fs.hpp"

namespace zx::ediscovery {

class lockedCSVWriter {
 public:
  lockedCSVWriter(platform::fs::File file, std::string userID) : csvLogFile_(std::move(file)), userID_(std::move(userID)) {}

  // The rows written and on disk, or none of them buffered past a failure.
  Status writeRows(const std::vector<std::vector<std::string>>& rows);
  // One row of error_log.csv: the user, the collection (may be empty), a short fixed text naming
  // what failed, and the error's text.
  Status writeErrorLogs(std::string_view user, std::string_view collectionID, std::string_view outcome,
                        std::string_view errStr);
  Status close();
  const std::string& path() const { return csvLogFile_.path(); }

 private:
  std::mutex m_;
  platform::fs::File csvLogFile_;
  std::string userID_;  // names the records of failed writes
};

// The file of `mode` ("log", "errlog", "organization", "user") in the drop folder.
Result<std::unique_ptr<lockedCSVWriter>> createCSVLockedWriter(std::string_view dropDir, std::string_view mode,
                                                               std::string_view userID);

}  // namespace zx::ediscovery
