#pragma once

// What the log export and the access reports need of a CSV file of the drop folder: whole
// batches of rows, each written and flushed under the file's lock, and rows of the error log.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace zx::ediscovery {

using csvRow = std::vector<std::string>;

class csvRowsWriter {
 public:
  virtual ~csvRowsWriter() = default;
  // The rows in order, one batch under one lock, then flushed to the file.
  virtual Status writeRows(const std::vector<csvRow>& rows) = 0;
};

// A CSV file that is closed once its writer is done.
class reportFile : public csvRowsWriter {
 public:
  virtual Status close() = 0;
};

class errorLogWriter {
 public:
  virtual ~errorLogWriter() = default;
  virtual Status writeErrorLogs(std::string_view user, std::string_view collectionID, std::string_view outcome,
                                std::string_view errStr) = 0;
};

}  // namespace zx::ediscovery
