#include "provider/osutil/entries.hpp"

#include "provider/osutil/names.hpp"

namespace zx::skyfold::osutil {

bool IterateEntriesReturnClose(std::string_view dirPath, const std::vector<platform::fs::FileInfo>& entries,
                               const dirEntryOperation& operation, std::string_view logMsgPrefix,
                               zx::log::Entry& logContext) {
  for (const auto& entry : entries) {
    std::string entryPath = platform::fs::Join(dirPath, entry.name);
    logContext = logContext.WithField("entryPath", entryPath);
    if (DoNotUploadFilename(entry.name, entry.is_dir, logContext)) {
      logContext.Debug(std::string(logMsgPrefix) + " skipping DoNotUploadFilename");
      continue;
    }
    auto halt = operation(entry, entryPath);
    if (!halt) {
      logContext.WithError(halt.error()).Error(logMsgPrefix);
      continue;
    }
    if (*halt) return true;
  }
  return false;
}

}  // namespace zx::skyfold::osutil
