#include "provider/aclapi/aclapi.hpp"
#include "provider/cldapi/placeholders.hpp"
#include "provider/drive_interface/placeholder/open_path.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::placeholder {
namespace cf = platform::cfapi;
namespace {

// An empty file counts as holding data: dehydrating it again costs nothing and leaves it a
// placeholder in the state a dehydration leaves.
zx::Result<bool> holdsData(const std::string& fullPath) {
  return OnOpenPath<bool>(fullPath, [](const osutil::OpenResult& o) -> zx::Result<bool> {
    auto info = StandardInfoFromHandle(o.Handle);
    if (!info) return zx::fail(info.error().wrap("failed to get standard info from handle"));
    return info->OnDiskDataSize != 0 || o.FileInfo.size == 0;
  });
}

zx::Status dehydrate(const std::string& fullPath, const zx::log::Entry& logEntry) {
  auto holds = holdsData(fullPath);
  if (!holds) return zx::fail(holds.error().wrap("failed to inspect placeholder before dehydrate"));
  if (!*holds) {
    logEntry.Info("[Placeholder] already dehydrated, no action needed");
    return {};
  }
  auto handle = cldapi::OpenFileForDehydrate(fullPath, logEntry);
  if (!handle) return zx::fail(handle.error().wrap("failed to open file with oplock for dehydrate"));
  auto done = cldapi::UpdatePlaceholderWithFlag(*handle, cf::CF_UPDATE_FLAG_DEHYDRATE);
  if (auto closed = cldapi::CfCloseHandle(*handle); !closed) {
    logEntry.WithError(closed.error()).Error("failed to close oplock handle");
  }
  if (!done) return zx::fail(done.error().wrap("failed to update placeholder with dehydrate flag"));
  logEntry.Debug("[Placeholder] dehydrated successfully");
  return {};
}

zx::Status dehydrateAndUpdate(const std::string& fullPath, bool pinned, const EntryInfoRequest& entryInfo,
                              const zx::log::Entry& logEntry, const std::vector<MetaDataFunc>& options) {
  if (pinned) {
    logEntry.Info("[Placeholder] Dehydrating pinned file, setting pin state to unspecified temporarily");
    if (auto set = SetPinStateFromPath(fullPath, cf::CF_PIN_STATE_UNSPECIFIED, cf::CF_SET_PIN_FLAG_NONE); !set) {
      return zx::fail(set.error().wrap("failed to set pin state to unspecified before dehydration"));
    }
  }
  zx::Status done = DehydrateFromPath(fullPath, logEntry);
  if (done) {
    if (auto updated = UpdateMetaDataFromPath(fullPath, entryInfo, logEntry, options); !updated) {
      done = zx::fail(updated.error().wrap("failed to update metadata"));
    }
  }
  // Once unpinned, the file is pinned again however the update ended.
  if (pinned) {
    logEntry.Info("[Placeholder] setting pin state back to pinned");
    auto set = SetPinStateFromPath(fullPath, cf::CF_PIN_STATE_PINNED, cf::CF_SET_PIN_FLAG_NONE);
    if (!set && done) return zx::fail(set.error().wrap("failed to repin file after dehydration"));
    if (!set) logEntry.WithError(set.error()).Error("[Placeholder] failed to repin file after a failed update");
  }
  return done;
}

}  // namespace

zx::Status DehydrateFromPath(const std::string& fullPath, const zx::log::Entry& logEntry) {
  auto done = aclapi::WithTempDisableReadOnlyACL(
      fullPath, [&] { return dehydrate(fullPath, logEntry); }, logEntry);
  if (!done) return zx::fail(done.error().wrap("DehydrateFromPath"));
  return {};
}

zx::Result<bool> DehydrateAndUpdate(const std::string& fullPath, usercontext::UserTrackers& trackers,
                                    const PlaceholderStandardInfo& standardInfo, const EntryInfoRequest& entryInfo,
                                    const zx::log::Entry& logEntry, const std::vector<MetaDataFunc>& options) {
  const bool pinned = standardInfo.PinState == cf::CF_PIN_STATE_PINNED;
  auto done = dehydrateAndUpdate(fullPath, pinned, entryInfo, logEntry, options);
  if (done) return true;
  auto handled =
      trackers.CheckAndHandleAccessDenied(done, fullPath, "trace", logEntry, {usercontext::WithNeedDehydrate()});
  if (!handled) return zx::fail(handled.error().wrap("access denied check"));
  return false;
}

}  // namespace zx::skyfold::placeholder
