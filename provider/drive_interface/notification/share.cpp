#include <fmt/format.h>

#include "common/winpath.hpp"
#include "platform/fs/fs.hpp"
#include "provider/drive_interface/notification/create.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::notification {

namespace {

// Lexical order, each folder before what it holds; the first failure stops the walk and what
// was updated before it keeps its new identity.
zx::Status updateBelow(const std::string& top, const std::string& folder, const ProcessedEvent& e,
                       const zx::log::Entry& logEntry) {
  auto entries = platform::fs::ReadDir(folder);
  if (!entries) return zx::fail(entries.error().wrap(fmt::format("failed to walk path: {}", top)));
  for (const auto& entry : *entries) {
    const std::string subPath = zx::winpath::join({folder, entry.name});
    auto own = placeholder::EntryInfoFromPath(subPath);
    if (!own) return zx::fail(own.error().wrap(fmt::format("failed to get entry info for: {}", subPath)));
    if (auto updated = placeholder::UpdateMetaDataFromPath(
            subPath, *own, logEntry,
            {placeholder::WithCollUUID(e.EntryInfo.Info.LinkedCollUUID),
             placeholder::WithMaintainerUUID(e.EntryInfo.Info.RootDirUUID)});
        !updated) {
      return zx::fail(updated.error().wrap(fmt::format("failed to update metadata for: {}", subPath)));
    }
    logEntry.WithField("subPath", subPath).Info("[Notification] Updated identity for placeholder");
    if (entry.is_dir) {
      if (auto below = updateBelow(top, subPath, e, logEntry); !below) return below;
    }
  }
  return {};
}

}  // namespace

zx::Status walkAndUpdateIdentities(const std::string& path, const ProcessedEvent& e, const zx::log::Entry& logEntry) {
  if (auto walked = updateBelow(path, path, e, logEntry); !walked) {
    return zx::fail(walked.error().wrap("filepath.WalkDir failed"));
  }
  return {};
}

zx::Status handleShareEvent(const ProcessedEvent& e, const zx::log::Entry& logEntry) {
  const std::string path = e.FullPath();
  logEntry.WithField("path", path).Info("[Notification] Handling share event");
  if (auto updated = placeholder::UpdateMetaDataFromPath(path, e.EntryInfo, logEntry, {placeholder::WithoutCompareLog()});
      !updated) {
    return zx::fail(updated.error().wrap(fmt::format("failed to update placeholder identity for: {}", path)));
  }
  if (auto walked = walkAndUpdateIdentities(path, e, logEntry); !walked) {
    return zx::fail(walked.error().wrap(fmt::format("failed to walk path: {}", path)));
  }
  return {};
}

}  // namespace zx::skyfold::notification
