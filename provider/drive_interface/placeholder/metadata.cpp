#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "provider/aclapi/aclapi.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/cldapi/printers.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/open_path.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::placeholder {
namespace {

metaDataOptions Seeded(const EntryInfoRequest& entryInfo, const std::vector<MetaDataFunc>& options) {
  const auto& i = entryInfo.Info;
  metaDataOptions o;
  o.CollUUID = i.CollUUID;
  o.ParentUUID = i.ParentUUID;
  o.EntryUUID = i.EntryUUID;
  o.MaintainerUUID = i.MaintainerUUID;
  o.LinkedCollUUID = i.LinkedCollUUID;
  o.RootDirUUID = i.RootDirUUID;
  o.Version = i.Version;
  o.DriveFSType = entryInfo.DriveFSType;
  o.HasBeenCreatedOnServer = i.HasBeenCreatedOnServer;
  o.LastModTime = i.LastLocalFSUpdate;
  for (const auto& option : options) option(o);
  return o;
}

EntryInfoRequest NewIdentity(const EntryInfoRequest& current, const metaDataOptions& o) {
  EntryInfoRequest next;
  auto& i = next.Info;
  i.CollUUID = o.CollUUID;
  i.ParentUUID = o.ParentUUID;
  i.EntryUUID = o.EntryUUID;
  i.MaintainerUUID = o.MaintainerUUID;
  i.LinkedCollUUID = o.LinkedCollUUID;
  i.RootDirUUID = o.RootDirUUID;
  i.Version = o.Version;
  i.HasBeenCreatedOnServer = o.HasBeenCreatedOnServer;
  i.LastLocalFSUpdate = o.LastModTime;
  // An unchanged time keeps the zone it was written in.
  if (!o.updateLastModTime) i.LastLocalFSUpdateOffset = current.Info.LastLocalFSUpdateOffset;
  next.DriveFSType = o.DriveFSType;
  return next;
}

}  // namespace

MetaDataFunc WithCollUUID(const zx::uuid::Bytes& id) {
  return MetaDataFunc([id](metaDataOptions& o) { o.CollUUID = id; });
}
MetaDataFunc WithParentUUID(const zx::uuid::Bytes& id) {
  return MetaDataFunc([id](metaDataOptions& o) { o.ParentUUID = id; });
}
MetaDataFunc WithEntryUUID(const zx::uuid::Bytes& id) {
  return MetaDataFunc([id](metaDataOptions& o) { o.EntryUUID = id; });
}
MetaDataFunc WithMaintainerUUID(const zx::uuid::Bytes& id) {
  return MetaDataFunc([id](metaDataOptions& o) { o.MaintainerUUID = id; });
}
MetaDataFunc WithLinkedCollUUID(const zx::uuid::Bytes& id) {
  return MetaDataFunc([id](metaDataOptions& o) { o.LinkedCollUUID = id; });
}
MetaDataFunc WithRootDirUUID(const zx::uuid::Bytes& id) {
  return MetaDataFunc([id](metaDataOptions& o) { o.RootDirUUID = id; });
}
MetaDataFunc WithVersion(std::vector<std::uint8_t> version) {
  return MetaDataFunc([version = std::move(version)](metaDataOptions& o) { o.Version = version; });
}
MetaDataFunc WithDriveFSType(std::string fsType) {
  return MetaDataFunc([fsType = std::move(fsType)](metaDataOptions& o) { o.DriveFSType = fsType; });
}
MetaDataFunc WithHasBeenCreatedOnServer(std::string created) {
  return MetaDataFunc([created = std::move(created)](metaDataOptions& o) { o.HasBeenCreatedOnServer = created; });
}
MetaDataFunc WithLastModTime(std::chrono::system_clock::time_point t) {
  return MetaDataFunc([t](metaDataOptions& o) {
    o.LastModTime = t;
    o.updateLastModTime = true;
  });
}
MetaDataFunc WithFileSize(std::uint64_t size) {
  return MetaDataFunc([size](metaDataOptions& o) {
    o.fileSize = size;
    o.updateFileSize = true;
  });
}
MetaDataFunc WithoutOSChtimes() {
  return MetaDataFunc([](metaDataOptions& o) { o.noOSChtimes = true; });
}
MetaDataFunc WithoutCompareLog() {
  return MetaDataFunc([](metaDataOptions& o) { o.withoutCompareLog = true; });
}

zx::Status UpdateMetaDataFromHandle(HANDLE handle, const std::string& path, const EntryInfoRequest& entryInfo,
                                    const zx::log::Entry& logEntry, const std::vector<MetaDataFunc>& options) {
  const metaDataOptions o = Seeded(entryInfo, options);
  const EntryInfoRequest next = NewIdentity(entryInfo, o);
  auto encoded = identity::Marshal(next);
  if (!encoded) return zx::fail(encoded.error().wrap("failed to marshal new identity"));
  if (!o.withoutCompareLog) {
    logEntry.WithField("entryInfo", cldapi::String(entryInfo)).Info("[BEFORE] metadata for placeholder");
  }
  zx::log::Entry log = logEntry;
  zx::Status updated;
  if (o.updateFileSize) {
    log = log.WithField("fileSize", o.fileSize);
    updated = cldapi::UpdateFileSizeAndIdentity(handle, o.fileSize, *encoded, log);
  } else {
    updated = cldapi::UpdatePlaceholderIdentity(handle, *encoded, log);
  }
  if (!updated) return zx::fail(updated.error().wrap("failed to update identity"));
  if (o.updateLastModTime && !o.noOSChtimes) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(o.LastModTime.time_since_epoch()).count();
    if (auto touched = platform::fs::Chtimes(path, ns, ns); !touched) {
      return zx::fail(touched.error().wrap("failed to chTimes"));
    }
  }
  log.WithField("entryInfo", cldapi::String(next)).Info("[UPDATED] metadata for placeholder");
  return {};
}

zx::Status UpdateMetaDataFromPath(const std::string& path, const EntryInfoRequest& entryInfo,
                                  const zx::log::Entry& logEntry, const std::vector<MetaDataFunc>& options) {
  auto done = aclapi::WithTempDisableReadOnlyACL(
      path,
      [&]() -> zx::Status {
        auto updated = OnOpenPath(
            path, [&](HANDLE handle) { return UpdateMetaDataFromHandle(handle, path, entryInfo, logEntry, options); });
        if (!updated) {
          return zx::fail(updated.error().wrap(fmt::format("failed to update metadata for path: {}", path)));
        }
        return {};
      },
      logEntry);
  if (!done) return zx::fail(done.error().wrap(fmt::format("UpdateMetaDataFromPath: {}", path)));
  return {};
}

}  // namespace zx::skyfold::placeholder
