#pragma once

// Records of the provider's diagnostics pages, filled by those pages from the user contexts.

#include <cstdint>
#include <string>
#include <vector>

#include "provider/telemetry/display.hpp"

namespace zx::skyfold::telemetry {

struct FileTrackedStats {
  int Edit = 0, WriteBlocked = 0, ViewOnly = 0, ReadOnly = 0;
};

struct FileStateItem {
  std::string FullPath, UserID, Trace, ImagePath;
  std::vector<std::string> Causes;
  std::string LockedBy;
};

struct FileTrackedItems {
  std::vector<FileStateItem> Edit, WriteBlocked, ViewOnly, ReadOnly;
};

struct LocalChangeStats {
  int PendingCreates = 0, PendingWrites = 0, PriorityQueueLength = 0, ManualInjectChannelLength = 0;
};

struct LocalChangeItem {
  std::string FullPath, UserID, RequestID;
};

struct LocalChangeItems {
  std::vector<LocalChangeItem> PendingCreates, PendingWrites;
};

// FileJobData holds the drive client's active upload and update jobs as the page received them.
template <class FileJobs>
struct OverviewData {
  telemetry::FileTrackedStats FileTrackedStats;
  telemetry::FileTrackedItems FileTrackedItems;
  telemetry::LocalChangeStats LocalChangeStats;
  telemetry::LocalChangeItems LocalChangeItems;
  FileJobs FileJobData;
};

struct HydrationActiveItem {
  std::string FullPath, RequestID, SourceType, Trace;
  std::int64_t BytesHydrated = 0, TotalBytes = 0;
  double Percentage = 0;
  bool ProgressKnown = false;
};

struct HydrationQueuedItem {
  std::string FullPath, RequestID, SourceType, Trace;
  std::int64_t RequiredBytes = 0;
};

struct HydrationData {
  std::vector<HydrationActiveItem> HydrationActiveItems;
  std::vector<HydrationQueuedItem> HydrationQueuedItems;
};

struct BuildInfo {
  std::string Version, BuildCommit;
  std::int64_t StartedAt = 0;
};

struct UserInfoTelemetry {
  std::string UserID, SyncRootPath, DefaultCollUUID, RootDirUUID, RootDirVersion;
  bool CloudLocked = false, EnabledTelemetry = false;
};

struct FeatureFlags {
  bool RescanDetectOnly = false, EnableDisconnectReconnect = false, DisplayToastNotification = false,
       EnableCloudLockedV2 = false;
};

struct SystemInfoData {
  telemetry::BuildInfo BuildInfo;
  std::vector<UserInfoTelemetry> UserInfos;
  telemetry::FeatureFlags FeatureFlags;
};

struct EventsData {
  std::vector<CallbackEvent> CallbackEvents;
  std::vector<NotificationEvent> NotificationEvents;
  std::vector<telemetry::LocalChangesEvents> LocalChangesEvents;
  std::vector<CallbackEvent> CallbackErrors;
  std::vector<NotificationEvent> NotificationErrors;
  std::vector<telemetry::LocalChangesEvents> LocalChangesErrors;
};

}  // namespace zx::skyfold::telemetry
