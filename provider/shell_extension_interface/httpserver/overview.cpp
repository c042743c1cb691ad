#include <algorithm>

#include <fmt/format.h>

#include "provider/shell_extension_interface/httpserver/telemetry_funcs.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_ui.hpp"
#include "provider/usercontext/trackers.hpp"

namespace zx::skyfold::httpserver {
namespace {

using osutil::WriteBlockCause;
using telemetry::FileStateItem;

template <class Map>
int entriesOf(const Map& map) {
  int count = 0;
  map.Range([&](const auto&, const auto&) {
    ++count;
    return true;
  });
  return count;
}

void addFileStates(OverviewData& data, const UserContext& user) {
  const std::string userID = user.UserInfo ? user.UserInfo->UserID : "";
  auto& stats = data.FileTrackedStats;
  auto& items = data.FileTrackedItems;
  if (user.Trackers) {
    user.Trackers->FileEditing.Range([&](const std::string&, const usercontext::FileEditingInfo& info) {
      ++stats.Edit;
      items.Edit.push_back(
          {.FullPath = info.FullPath, .UserID = info.UserID, .Trace = info.Trace, .ImagePath = info.ImagePath});
      return true;
    });
    for (const auto& [path, unused] : user.Trackers->PreventAddACLTracker->Snapshot()) {
      ++stats.ViewOnly;
      items.ViewOnly.push_back({.FullPath = path, .UserID = userID});
    }
  }
  user.WriteBlockTracker->BlockedMap->Range([&](const std::string& path, const osutil::WriteBlockedTrackerItem& item) {
    ++stats.WriteBlocked;
    FileStateItem state{.FullPath = path, .UserID = userID, .LockedBy = item.LockedByUserID};
    for (auto cause : item.WriteBlockCauses) state.Causes.emplace_back(osutil::String(cause));
    if (item.WriteBlockCauses.contains(WriteBlockCause::NoZembrixWriteAccess)) {
      ++stats.ReadOnly;
      items.ReadOnly.push_back(state);
    }
    items.WriteBlocked.push_back(std::move(state));
    return true;
  });
}

void addLocalChanges(OverviewData& data, const UserContext& user) {
  auto& stats = data.LocalChangeStats;
  stats.PendingCreates = entriesOf(user.OnGoingLocalCreateJob);
  stats.PendingWrites = entriesOf(user.OnGoingLocalWriteJob);
  stats.PriorityQueueLength =
      static_cast<int>(user.LocalChangesPriorityQueue->Size()) + user.LocalChangesWaitingInLanes.load();
  stats.ManualInjectChannelLength = static_cast<int>(user.ManualInjectChan.size());
}

// The drive client's jobs, fullest first; on a failure none, and the rest of the page still shows.
void buildFileJobStatusData(OverviewData& data, const UserContext& user, const zx::log::Entry& log) {
  auto [ctx, cancel] = zx::with_cancel(user.Ctx);
  auto jobs = drivehttp::GetAllActiveFileJobs(
      ctx, user.ZxConfig.DriveDaemonAddr, user.UserInfo ? user.UserInfo->UserID : "", user.DriveFuncs.GetFileJobStatus);
  cancel();
  if (!jobs) {
    log.WithError(jobs.error().wrap("failed to get active file jobs"))
        .Warn("[Telemetry]Failed to fetch file job status data");
    return;
  }
  auto fullestFirst = [](const drivehttp::FileJobStatus& a, const drivehttp::FileJobStatus& b) {
    return a.Percentage > b.Percentage;
  };
  std::stable_sort(jobs->UploadJobs.begin(), jobs->UploadJobs.end(), fullestFirst);
  std::stable_sort(jobs->UpdateJobs.begin(), jobs->UpdateJobs.end(), fullestFirst);
  data.FileJobData = std::move(*jobs);
}

struct fileList {
  std::string_view title, collapseID;
  const std::vector<FileStateItem>& items;
};

void addTextSection(ctemplate::TemplateDictionary& row, const char* section, const std::string& text) {
  if (!text.empty()) row.AddSectionDictionary(section)->SetValue("TEXT", text);
}

void fillFileList(ctemplate::TemplateDictionary& data, const fileList& list) {
  if (list.items.empty()) return;
  auto* section = data.AddSectionDictionary("FILE_LIST");
  section->SetValue("TITLE", std::string(list.title));
  section->SetValue("COLLAPSE_ID", std::string(list.collapseID));
  section->SetValue("COUNT", fmtNumber(static_cast<std::int64_t>(list.items.size())));
  for (const auto& item : list.items) {
    auto* row = section->AddSectionDictionary("FILE");
    row->SetValue("FULL_PATH", item.FullPath);
    row->SetValue("USER_ID", item.UserID);
    addTextSection(*row, "TRACE", item.Trace);
    addTextSection(*row, "IMAGE_PATH", item.ImagePath);
    std::string causes;
    for (const auto& cause : item.Causes) causes += (causes.empty() ? "" : ", ") + cause;
    addTextSection(*row, "CAUSES", causes);
    addTextSection(*row, "LOCKED_BY", item.LockedBy);
  }
}

void fillJobCard(ctemplate::TemplateDictionary& data, std::string_view title, std::string_view none,
                 const std::vector<drivehttp::FileJobStatus>& jobs) {
  auto* card = data.AddSectionDictionary("JOB_CARD");
  card->SetValue("TITLE", std::string(title));
  if (jobs.empty()) card->AddSectionDictionary("NO_JOB")->SetValue("TEXT", std::string(none));
  for (const auto& job : jobs) {
    auto* row = card->AddSectionDictionary("JOB");
    row->SetValue("PERCENT", fmt::format("{:.1f}", job.Percentage));
    row->SetValue("PERCENT_TEXT", fmt::format("{:.1f}%", job.Percentage));
    row->SetValue("FILE_PATH", job.FilePath);
    row->SetValue("COLL_ID", job.CollID);
    row->SetValue("ENTRY_ID", job.FileID);
    row->SetValue("FILE_OP", job.CloudFileOp);
    row->SetValue("USER_ID", job.UserID);
  }
}

}  // namespace

OverviewData buildOverviewData(UserContext& user, const zx::log::Entry& log) {
  OverviewData data;
  addFileStates(data, user);
  addLocalChanges(data, user);
  buildFileJobStatusData(data, user, log);
  return data;
}

void fillOverview(ctemplate::TemplateDictionary& data, const OverviewData& overview) {
  const auto& stats = overview.FileTrackedStats;
  data.SetValue("EDIT", fmtNumber(stats.Edit));
  data.SetValue("WRITE_BLOCKED", fmtNumber(stats.WriteBlocked));
  data.SetValue("VIEW_ONLY", fmtNumber(stats.ViewOnly));
  data.SetValue("READ_ONLY", fmtNumber(stats.ReadOnly));
  const auto& queue = overview.LocalChangeStats;
  data.SetValue("PRIORITY_QUEUE_LENGTH", fmtNumber(queue.PriorityQueueLength));
  data.SetValue("MANUAL_INJECT_CHANNEL_LENGTH", fmtNumber(queue.ManualInjectChannelLength));
  data.SetValue("PENDING_CREATES", fmtNumber(queue.PendingCreates));
  data.SetValue("PENDING_WRITES", fmtNumber(queue.PendingWrites));

  const auto& items = overview.FileTrackedItems;
  fillFileList(data, {"Files Being Edited", "files-edited", items.Edit});
  fillFileList(data, {"Write Blocked Files", "files-write-blocked", items.WriteBlocked});
  fillFileList(data, {"View Only Files", "files-view-only", items.ViewOnly});
  fillFileList(data, {"Read Only Files", "files-read-only", items.ReadOnly});
  if (items.Edit.empty() && items.WriteBlocked.empty() && items.ViewOnly.empty() && items.ReadOnly.empty())
    data.ShowSection("NO_SPECIAL_FILES");

  fillJobCard(data, "Upload Jobs", "No active upload job", overview.FileJobData.UploadJobs);
  fillJobCard(data, "Update Jobs", "No active update job", overview.FileJobData.UpdateJobs);
}

}  // namespace zx::skyfold::httpserver
