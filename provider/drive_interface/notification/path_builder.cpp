#include "provider/drive_interface/notification/path_builder.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/winpath.hpp"
#include "provider/drive_interface/drivetype/local_update.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/osutil/probes.hpp"
#include "provider/osutil/segment.hpp"

namespace zx::skyfold::notification {

std::string rawBytes(const std::string& bytes) {
  std::vector<unsigned> values(bytes.begin(), bytes.end());
  std::transform(bytes.begin(), bytes.end(), values.begin(), [](char c) { return static_cast<unsigned char>(c); });
  return fmt::format("[{}]", fmt::join(values, " "));
}

namespace {

zx::Status nodeID(const std::string& bytes, zx::uuid::Bytes& into, std::string_view what, std::string_view field,
                  const std::string& name) {
  if (bytes.size() != into.size()) {
    return zx::fail(zx::Error(fmt::format("failed to convert {} bytes to UUID for path node {}, {} received: {}", what,
                                          name, field, rawBytes(bytes))));
  }
  std::copy(bytes.begin(), bytes.end(), into.begin());
  return {};
}

}  // namespace

zx::Result<cldapi::EntryInfoRequest> entryInfoFromPathNode(const std::string& intermediatePath,
                                                           const ::notification::PathNodeInfo& node) {
  const std::string name = zx::winpath::base(intermediatePath);
  cldapi::EntryInfoRequest entry;
  auto& info = entry.Info;
  for (auto [bytes, into, what, field] :
       {std::tuple{&node.colluuid(), &info.CollUUID, "collection UUID", "collUUID"},
        std::tuple{&node.parentuuid(), &info.ParentUUID, "parent UUID", "parentUUID"},
        std::tuple{&node.entryuuid(), &info.EntryUUID, "entry UUID", "entryUUID"},
        std::tuple{&node.maintaineruuid(), &info.MaintainerUUID, "maintainer UUID", "maintainerUUID"}}) {
    if (auto parsed = nodeID(*bytes, *into, what, field, name); !parsed) return zx::fail(parsed.error());
  }
  const std::string& root = node.linkedcollrootuuid();
  const bool notALink = root.size() == 16 && std::all_of(root.begin(), root.end(), [](char c) { return c == 0; });
  if (!notALink) {
    if (auto s = nodeID(node.linkedcolluuid(), info.LinkedCollUUID, "linked collection UUID", "linkedCollUUID", name);
        !s) {
      return zx::fail(s.error());
    }
    if (auto s = nodeID(root, info.RootDirUUID, "linked collection root UUID", "linkedCollRootUUID", name); !s) {
      return zx::fail(s.error());
    }
  }
  auto modified = drivetype::GetLastLocalFsUpdate(node.lastlocalfsupdate(), name);
  if (!modified) {
    return zx::fail(modified.error().wrap(
        fmt::format("failed to get last local filesystem update time for path node {}", name)));
  }
  info.LastLocalFSUpdate = std::chrono::time_point_cast<std::chrono::system_clock::duration>(*modified);
  info.Version.assign(node.version().begin(), node.version().end());
  info.HasBeenCreatedOnServer = std::string(1, '1');
  entry.DriveFSType = node.fstype();
  return entry;
}

zx::Result<std::string> buildPathPlaceholders(const std::string& syncRootPath, const PathNodes& pathNodesInfo,
                                              const zx::log::Entry& logEntry) {
  if (pathNodesInfo.empty()) return zx::fail(zx::Error("no path nodes provided"));
  if (pathNodesInfo[0].name() != "defaultCollection") {
    return zx::fail(zx::Error("first path node must be the default collection name"));
  }
  std::string current = syncRootPath;
  for (int i = 1; i < pathNodesInfo.size(); ++i) {
    const auto& node = pathNodesInfo[i];
    if (auto valid = osutil::ValidateWindowsPathSegment(node.name()); !valid) {
      return zx::fail(valid.error().wrap(fmt::format("invalid path node name {:?}", node.name())));
    }
    logEntry.WithField("name", node.name()).Debug("[PATH_BUILDER] Processing path node");
    const std::string candidate = zx::winpath::join({current, node.name()});
    auto exists = osutil::Exists(candidate);
    if (!exists) {
      return zx::fail(exists.error().wrap(fmt::format("failed to check if intermediate path {} exists", candidate)));
    }
    if (*exists) {
      auto placeholder = placeholder::IsPlaceholderFromPath(candidate);
      if (!placeholder) {
        return zx::fail(placeholder.error().wrap(
            fmt::format("failed to check if intermediate path {} is a placeholder", candidate)));
      }
      if (!*placeholder) {
        return zx::fail(zx::Error(fmt::format("intermediate path {} exists but is not a placeholder", candidate)));
      }
      logEntry.WithField("intermediatePath", candidate)
          .Debug("[PATH_BUILDER] Intermediate path exists as a placeholder. Skipping creation");
    } else {
      auto entry = entryInfoFromPathNode(candidate, node);
      if (!entry) {
        return zx::fail(entry.error().wrap(fmt::format("failed to get entry info for path node {}", node.name())));
      }
      placeholder::CreatePlaceholderRequest request;
      request.EntryInfo = *entry;
      request.RelativeName = node.name();
      request.FileSize = static_cast<std::int64_t>(node.filesize());
      logEntry.WithField("entryInfo", entry->DriveFSType + " " + node.name())
          .WithField("FileSize", node.filesize())
          .Debug("[PATH_BUILDER] Creating placeholder for path node");
      if (auto created = placeholder::CreateAPlaceholder(current, request, logEntry); !created) {
        return zx::fail(
            created.error().wrap(fmt::format("failed to create placeholder for path node {}", node.name())));
      }
    }
    current = candidate;
  }
  return current;
}

}  // namespace zx::skyfold::notification
