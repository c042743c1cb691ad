/*
 * Works out which collection and folder the children of an entry belong to: a directory scopes
 * them by its own identity, a link by that of the collection it points to. The path form reads the
 * identity of the parent folder and applies the same mapping.
 */
#include <fmt/format.h>

#include "common/winpath.hpp"
#include "provider/drive_interface/drivetype/fstype.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::placeholder {

zx::Result<ScopeInfo> GetScopeInfo(const EntryInfoRequest& scopeEntryInfo) {
  const auto& i = scopeEntryInfo.Info;
  if (scopeEntryInfo.DriveFSType == drivetype::String(drivetype::FSType_DIR)) {
    return ScopeInfo{i.CollUUID, i.EntryUUID, i.MaintainerUUID};
  }
  // The entries of a link live in the root directory of the collection it links.
  if (scopeEntryInfo.DriveFSType == drivetype::String(drivetype::FSType_LINK)) {
    return ScopeInfo{i.LinkedCollUUID, i.RootDirUUID, i.RootDirUUID};
  }
  return zx::fail(fmt::format("unexpected fsType: {}", scopeEntryInfo.DriveFSType));
}

zx::Result<ScopeInfo> GetScopeInfoFromPath(std::string_view path) {
  // For C:\sync\a\b.txt the identity read is that of C:\sync\a, the folder that holds the entry.
  auto parent = EntryInfoFromPath(zx::winpath::dir(path));
  if (!parent) return zx::fail(parent.error().wrap("failed to get entry info from path"));
  return GetScopeInfo(*parent);
}

}  // namespace zx::skyfold::placeholder
