#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "provider/shell_extension_interface/httpserver/server.hpp"
#include "provider/shell_extension_interface/httpserver/tabs.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_funcs.hpp"
#include "provider/telemetry/collector.hpp"

namespace zx::skyfold::httpserver {
namespace {

const char* yesNo(bool on) { return on ? "Yes" : "No"; }
}  // namespace

telemetry::SystemInfoData buildSystemInfoData(const UserContext& user) {
  const auto build = GetServerBuildInfo();
  telemetry::SystemInfoData data{.BuildInfo = {build.Version, build.BuildCommit, ServerStartedAt()}};
  telemetry::UserInfoTelemetry info{.CloudLocked = user.IsCloudLocked(),
                                    .EnabledTelemetry = user.Telemetry && user.Telemetry->IsEnabled};
  if (user.UserInfo) {
    info.UserID = user.UserInfo->UserID;
    info.SyncRootPath = user.UserInfo->SyncRootPath;
    info.DefaultCollUUID = zx::uuid::format(user.UserInfo->DefaultCollUUID);
    info.RootDirUUID = zx::uuid::format(user.UserInfo->RootDirUUID);
    info.RootDirVersion = zx::base64::encode(user.UserInfo->RootDirVersion);
  }
  data.UserInfos.push_back(std::move(info));
  // The second cloud-locked mode is not built into this provider, so it always reads as off.
  data.FeatureFlags = {.RescanDetectOnly = user.RescanDetectOnly,
                       .EnableDisconnectReconnect = user.EnableDisconnectReconnect,
                       .DisplayToastNotification = user.DisplayToastNotification,
                       .EnableCloudLockedV2 = false};
  return data;
}

httpResult renderSystemInfoTab(const viewRequest& v) {
  const auto info = buildSystemInfoData(*v.user);
  ctemplate::TemplateDictionary data("tab_system_info");
  addLabelledRow(data, "BUILD_ROW", "Version", "v" + info.BuildInfo.Version);
  addLabelledRow(data, "BUILD_ROW", "Commit", shortCommit(info.BuildInfo.BuildCommit));
  addLabelledRow(data, "BUILD_ROW", "Uptime", fmtUptime(info.BuildInfo.StartedAt));
  const auto& flags = info.FeatureFlags;
  addLabelledRow(data, "FLAG_ROW", "Rescan Detect Only", yesNo(flags.RescanDetectOnly));
  addLabelledRow(data, "FLAG_ROW", "Enable Cloud Locked V2", yesNo(flags.EnableCloudLockedV2));
  addLabelledRow(data, "FLAG_ROW", "Enable Disconnect/Reconnect", yesNo(flags.EnableDisconnectReconnect));
  addLabelledRow(data, "FLAG_ROW", "Display Toast Notification", yesNo(flags.DisplayToastNotification));
  for (const auto& user : info.UserInfos) {
    auto* card = data.AddSectionDictionary("USER");
    card->SetValue("USER_ID", user.UserID);
    card->SetValue("SYNC_ROOT_PATH", user.SyncRootPath);
    card->SetValue("DEFAULT_COLL_UUID", user.DefaultCollUUID);
    card->SetValue("ROOT_DIR_UUID", user.RootDirUUID);
    card->SetValue("ROOT_DIR_VERSION", user.RootDirVersion);
    card->ShowSection(user.CloudLocked ? "CLOUD_LOCKED" : "NOT_CLOUD_LOCKED");
    card->SetValue("TELEMETRY_ENABLED", yesNo(user.EnabledTelemetry));
  }
  return renderView(v, "tab_system_info", data, "Failed to render system-info tab");
}

}  // namespace zx::skyfold::httpserver
