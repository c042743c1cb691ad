#include "drive/filesync_daemon/ediscovery/export_csv_writer.hpp"

#include "common/csv.hpp"
#include "drive/filesync_daemon/ediscovery/tables.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"

namespace zx::ediscovery {

namespace pfs = platform::fs;

namespace {

// Rows are gathered up to this size before they go to the file.
constexpr std::size_t kWriteBuffer = 4096;

}  // namespace

Result<std::unique_ptr<lockedCSVWriter>> createCSVLockedWriter(std::string_view dropDir, std::string_view mode,
                                                               std::string_view userID) {
  auto name = logFileName().find(mode);
  if (name == logFileName().end()) return fail("unknown CSV file kind: " + std::string(mode));
  const std::string path = pfs::Join(dropDir, name->second);
  const bool existed = pfs::Stat(path).has_value();
  auto file = pfs::Open(path, pfs::kRead | pfs::kWrite | pfs::kCreate);
  if (!file) return fail(file.error());
  // Appending: a repeated run adds its rows below the earlier ones.
  auto info = file->Stat();
  if (!info) return fail(info.error());
  if (auto st = file->Seek(info->size); !st) return fail(st.error());
  auto writer = std::make_unique<lockedCSVWriter>(std::move(*file), std::string(userID));
  if (!existed) {
    if (auto st = writer->writeRows({header().at(mode)}); !st) return fail(st.error());
  }
  return writer;
}

Status lockedCSVWriter::writeRows(const std::vector<std::vector<std::string>>& rows) {
  std::lock_guard lock(m_);
  std::string buffer;
  for (const auto& row : rows) {
    buffer += csv::Row(row, csv::kExportRules);
    if (buffer.size() >= kWriteBuffer) {
      if (auto st = csvLogFile_.WriteAll(buffer); !st) return st;
      buffer.clear();
    }
  }
  return csvLogFile_.WriteAll(buffer);
}

Status lockedCSVWriter::writeErrorLogs(std::string_view user, std::string_view collectionID, std::string_view outcome,
                                       std::string_view errStr) {
  auto written = writeRows({{std::string(user), std::string(collectionID), std::string(outcome), std::string(errStr)}});
  if (!written) logging::UserField(userID_).WithField("err", written.error()).Error("Failed to write to csv file");
  return written;
}

Status lockedCSVWriter::close() {
  std::lock_guard lock(m_);
  return csvLogFile_.Close();
}

}  // namespace zx::ediscovery
