#include <fmt/format.h>

#include "provider/cldapi/printers.hpp"
#include "provider/drive_interface/drivetype/ids.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::placeholder {
namespace {

struct mismatch {
  std::string field;
  std::string val1;  // the server's
  std::string val2;  // the local one
};

std::string versionText(const std::vector<std::uint8_t>& version) { return drivetype::ToVersion(version).String(); }

std::string timeText(const cldapi::EntryMetaData& info) {
  return cldapi::TimeString(info.LastLocalFSUpdate, info.LastLocalFSUpdateOffset);
}

}  // namespace

bool ContentMayHaveChanged(std::chrono::system_clock::time_point fileTime,
                           std::chrono::system_clock::time_point identityTime, bool inSync,
                           std::int64_t modifiedDataSize) {
  if (fileTime > identityTime) return true;
  return !inSync && modifiedDataSize > 0;
}

zx::Status CheckMatchEntryInfo(const EntryInfoRequest& serverEntryInfo, const EntryInfoRequest& localEntryInfo,
                               bool isFile) {
  const auto& s = serverEntryInfo.Info;
  const auto& l = localEntryInfo.Info;
  std::vector<mismatch> found;
  auto id = [&](std::string field, const zx::uuid::Bytes& a, const zx::uuid::Bytes& b) {
    if (a != b) found.push_back({std::move(field), zx::uuid::format(a), zx::uuid::format(b)});
  };
  id("EntryUUID", s.EntryUUID, l.EntryUUID);
  id("ParentUUID", s.ParentUUID, l.ParentUUID);
  id("CollUUID", s.CollUUID, l.CollUUID);
  id("MaintainerUUID", s.MaintainerUUID, l.MaintainerUUID);
  id("LinkedCollUUID", s.LinkedCollUUID, l.LinkedCollUUID);
  id("RootDirUUID", s.RootDirUUID, l.RootDirUUID);
  if (s.Version != l.Version) found.push_back({"Version", versionText(s.Version), versionText(l.Version)});
  // A folder's time follows its children, so only a file's own time tells two entries apart.
  if (isFile && s.LastLocalFSUpdate != l.LastLocalFSUpdate) {
    found.push_back({"LastLocalFSUpdate", timeText(s), timeText(l)});
  }
  if (serverEntryInfo.DriveFSType != localEntryInfo.DriveFSType) {
    found.push_back({"DriveFSType", serverEntryInfo.DriveFSType, localEntryInfo.DriveFSType});
  }
  if (found.empty()) return {};
  std::string text = "EntryInfo mismatch in fields: ";
  for (std::size_t n = 0; n < found.size(); ++n) {
    if (n > 0) text += ", ";
    text += fmt::format("{} (server {} != local {})", found[n].field, found[n].val1, found[n].val2);
  }
  return zx::fail(std::move(text));
}

}  // namespace zx::skyfold::placeholder
