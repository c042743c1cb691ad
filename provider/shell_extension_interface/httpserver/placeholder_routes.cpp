#include <fmt/format.h>

#include "platform/fs/fs.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/shell_extension_interface/httpserver/form.hpp"
#include "provider/shell_extension_interface/httpserver/handlers.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"

namespace zx::skyfold::httpserver {
namespace {

// The reply is written before the handler answers 200; a failure to write it only the log sees.
httpResult reply(net::HttpResponse& w, const nlohmann::ordered_json& value) {
  if (auto written = writeJSON(w, value); !written) return failed(500, written.error().wrap("failed to write response"));
  return ok();
}

// The folder's status: 400 when unreadable or not a folder.
httpResult checkFolder(const std::string& path) {
  auto info = platform::fs::Stat(path);
  if (!info) return failed(400, info.error().wrap(fmt::format("Failed to stat path {}", path)));
  if (!info->is_dir) return failed(400, zx::Error(fmt::format("Path {} is not a directory", path)));
  return ok();
}

}  // namespace

httpResult getPlaceholderInfo(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                              const zx::log::Entry&) {
  auto path = extractRunningUserPath(r, users);
  if (!path) return failed(400, path.error());
  auto entry = placeholder::EntryInfoFromPath(*path);
  if (!entry) return failed(500, entry.error().wrap(fmt::format("failed to get placeholder info for path {}", *path)));
  return reply(w, httptype::ConvertToHTTPEntryInfo(*entry));
}

httpResult getPlaceholderStandardInfo(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                      const zx::log::Entry& log) {
  auto path = extractRunningUserPath(r, users);
  if (!path) return failed(400, path.error());
  auto info = placeholder::StandardInfoFromPath(*path);
  if (!info)
    return failed(500, info.error().wrap(fmt::format("failed to get placeholder standard info for path {}", *path)));
  log.WithField("InSyncState", static_cast<std::int64_t>(info->InSyncState))
      .WithField("PinState", static_cast<std::int64_t>(info->PinState))
      .WithField("OnDiskDataSize", info->OnDiskDataSize)
      .Debug("[HTTP] Placeholder standard info");
  return reply(w, httptype::ConvertToHTTPStandardInfo(*info));
}

httpResult isPlaceholderHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                const zx::log::Entry&) {
  auto path = extractRunningUserPath(r, users);
  if (!path) return failed(400, path.error());
  auto is = placeholder::IsPlaceholderFromPath(*path);
  if (!is) return failed(500, is.error().wrap(fmt::format("failed to check if path is placeholder: {}", *path)));
  return reply(w, httptype::IsPlaceholderResponse{*is});
}

httpResult dehydrateHandler(net::HttpResponse&, const Request& r, const UserContextMap& users,
                            const zx::log::Entry& log) {
  auto path = extractRunningUserPath(r, users);
  if (!path) return failed(400, path.error());
  if (auto done = placeholder::DehydrateFromPath(*path, log); !done)
    return failed(500, done.error().wrap(fmt::format("Failed to dehydrate file at path {}", *path)));
  return ok();
}

httpResult enablePopulationOnDemand(net::HttpResponse&, const Request& r, const UserContextMap& users,
                                    const zx::log::Entry&) {
  auto target = extractUserAndPath(r, users);
  if (!target) return failed(400, target.error());
  const auto& [user, path] = *target;
  if (auto folder = checkFolder(path); folder.err) return folder;
  if (!placeholder::EnablePopulationOnDemandFromPath(*user, path))
    return failed(500, zx::Error(fmt::format("Failed to enable population on demand for path {}", path)));
  return ok();
}

httpResult disablePopulationOnDemand(net::HttpResponse&, const Request& r, const UserContextMap& users,
                                     const zx::log::Entry&) {
  auto path = extractRunningUserPath(r, users);
  if (!path) return failed(400, path.error());
  if (auto folder = checkFolder(*path); folder.err) return folder;
  if (auto done = placeholder::DisablePopulationOnDemandFromPath(*path); !done)
    return failed(500, done.error().wrap(fmt::format("Failed to disable population on demand for path {}", *path)));
  return ok();
}

httpResult corruptPlaceholderHandler(net::HttpResponse&, const Request& r, const UserContextMap& users,
                                     const zx::log::Entry&) {
  auto target = extractUserAndPath(r, users);
  if (!target) return failed(400, target.error());
  const auto& [user, path] = *target;
  auto modeText = extractNonEmptyString(r, "corrupt_mode");
  if (!modeText) return failed(400, modeText.error());
  auto modes = httptype::ParseCorruptPlaceholderModes(*modeText);
  if (!modes) return failed(400, modes.error());

  const zx::log::Entry log = user->LogEntry.WithField("path", path);
  auto entry = placeholder::EntryInfoFromPath(path);
  if (!entry) return failed(500, entry.error().wrap(fmt::format("failed to read placeholder info from {}", path)));
  const char* const tag = "[HTTP_CORRUPT_PLACEHOLDER] ";
  zx::uuid::Bytes entryUUID = entry->Info.EntryUUID;
  std::string created = entry->Info.HasBeenCreatedOnServer;
  if (modes->contains(httptype::CorruptModeEntryUUID)) {
    entryUUID = zx::uuid::random_v4();
    log.WithField("oldEntryUUID", zx::uuid::format(entry->Info.EntryUUID))
        .WithField("newEntryUUID", zx::uuid::format(entryUUID))
        .Info(fmt::format("{}corrupting entryUUID", tag));
  }
  if (modes->contains(httptype::CorruptModeHasBeenCreatedOnServer)) {
    created = entry->Info.HasBeenCreatedOnServer == "0" ? "1" : "0";
    log.Info(fmt::format("{}setting hasBeenCreatedOnServer: {} → {}", tag, entry->Info.HasBeenCreatedOnServer, created));
  }
  if (auto written = placeholder::UpdateMetaDataFromPath(
          path, *entry, log, {placeholder::WithEntryUUID(entryUUID), placeholder::WithHasBeenCreatedOnServer(created)});
      !written)
    return failed(500, written.error().wrap("UpdateMetaDataFromPath"));
  return ok();
}

}  // namespace zx::skyfold::httpserver
