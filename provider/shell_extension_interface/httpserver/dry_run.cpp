#include "provider/shell_extension_interface/httpserver/dry_run.hpp"

#include <thread>

#include "common/rfc3339.hpp"
#include "provider/logging/trace.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_funcs.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_ui.hpp"

namespace zx::skyfold::httpserver {
namespace {

struct opText {
  const char* label;
  const char* meaning;
  bool smell;  // a non-zero count deserves attention
};

opText textOf(rescan::Op op) {
  switch (op) {
    case rescan::Op::NeedUpload:
      return {"Would upload local-only files", "Files that exist locally but are not yet on the server.", true};
    case rescan::Op::NeedUpdate:
      return {"Would upload local edits", "Files with local changes that have not been pushed to the server.", true};
    case rescan::Op::NeedReDownload:
      return {"Would download pinned content", "Pinned offline files that are not fully downloaded locally.", true};
    case rescan::Op::NeedDehydrate:
      return {"Would remove local copies", "Files that can be freed locally to reclaim disk space.", false};
    case rescan::Op::NeedReTriggerFetch:
      return {"Would refresh pinned folders", "Pinned folders whose contents may need to be re-fetched.", false};
    default:
      return {"Already on-demand as expected", "Folders correctly left as on-demand. No action needed.", false};
  }
}

void fillResult(ctemplate::TemplateDictionary& result, const rescan::DryRunStats& stats) {
  result.SetValue("TOTAL", fmtNumber(stats.TotalActionItems));
  result.SetValue("COMPLETED", fmtTimestamp(stats.TimestampRFC3339));
  result.SetValue("ELAPSED", fmtDuration(stats.ElapsedMs));
  if (stats.TotalActionItems == 0) {
    result.ShowSection("NO_DRIFT");
    return;
  }
  for (auto op : rescan::AllOps) {
    const std::string name(rescan::String(op));
    const auto text = textOf(op);
    const auto count = stats.CountsByOp.contains(name) ? stats.CountsByOp.at(name) : 0;
    auto* row = result.AddSectionDictionary("ROW");
    row->SetValue("OP", name);
    row->SetValue("LABEL", text.label);
    row->SetValue("MEANING", text.meaning);
    row->SetValue("COUNT", fmtNumber(count));
    row->SetValue("ROW_CLASS", text.smell && count > 0 ? " smell" : "");
    auto paths = stats.PathsByOp.find(name);
    if (paths == stats.PathsByOp.end() || paths->second.empty()) continue;
    auto* list = row->AddSectionDictionary("PATHS");
    for (const auto& path : paths->second) list->AddSectionDictionary("PATH")->SetValue("TEXT", path);
  }
}

void fillStatus(ctemplate::TemplateDictionary& data, const std::string& userID, const std::optional<dryRunRun>& run) {
  data.SetValue("USER_ID", userID);
  if (!run) {
    data.ShowSection("NO_RUN");
  } else if (run->Running) {
    data.ShowSection("RUNNING");
  } else if (!run->ErrMsg.empty()) {
    data.AddSectionDictionary("FAILED")->SetValue("ERROR", run->ErrMsg);
  } else if (run->HasResult) {
    auto* result = data.AddIncludeDictionary("RESULT");
    result->SetFilename("dry_run_result");
    fillResult(*result, run->Stats);
  } else {
    data.ShowSection("NO_RUN");
  }
}

httpResult renderStatus(const TemplateSet& set, net::HttpResponse& w, const std::string& userID,
                        const dryRunTracker& tracker, const zx::log::Entry& log) {
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  ctemplate::TemplateDictionary data("dry_run_status");
  fillStatus(data, userID, tracker.snapshot(userID));
  if (auto rendered = renderTemplate(w, "dry_run_status", data, set); !rendered) {
    log.WithError(rendered.error()).Error("Failed to render dry run status");
    return failed(500, rendered.error());
  }
  return ok();
}

}  // namespace

bool dryRunTracker::startIfIdle(const std::string& userID, runFunc run) {
  {
    std::lock_guard lock(mu);
    auto found = runs.find(userID);
    if (found != runs.end() && found->second.Running) return false;
    runs[userID] = {.Running = true, .StartedAt = std::chrono::system_clock::now()};
  }
  // A run outlives the page that started it; the tracker lives as long as any run does.
  std::thread([self = shared_from_this(), userID, run = std::move(run)] {
    auto result = run();
    std::lock_guard lock(self->mu);
    auto& record = self->runs[userID];
    record.Running = false;
    record.HasResult = true;
    if (result) {
      record.ErrMsg.clear();
      record.Stats = std::move(*result);
    } else {
      record.ErrMsg = result.error().message();
    }
  }).detach();
  return true;
}

std::optional<dryRunRun> dryRunTracker::snapshot(const std::string& userID) const {
  std::lock_guard lock(mu);
  auto found = runs.find(userID);
  if (found == runs.end()) return std::nullopt;
  return found->second;
}

zx::Result<rescan::DryRunStats> runDryRun(UserContext& user) {
  const std::string trace = logging::RandomString().value_or("dry-run");
  auto stats = rescan::DryRun(user, trace, user.LogEntry);
  if (!stats) return zx::fail(stats.error().wrap("failed to run dry run rescan"));
  return stats;
}

httpResult renderDryRunTab(const viewRequest& v, const dryRunTracker& tracker) {
  ctemplate::TemplateDictionary data("tab_dry_run");
  data.SetValue("USER_ID", v.userID);
  auto* status = data.AddIncludeDictionary("STATUS");
  status->SetFilename("dry_run_status");
  fillStatus(*status, v.userID, tracker.snapshot(v.userID));
  return renderView(v, "tab_dry_run", data, "Failed to render dry run tab");
}

void registerTelemetryDryRunRoutes(Router& router, std::shared_ptr<const TemplateSet> templates,
                                   std::shared_ptr<dryRunTracker> tracker) {
  const std::string get = "GET";
  router.register_(
      "/telemetry/dry-run/start",
      [templates, tracker](net::HttpResponse& w, const Request& r, const UserContextMap& users,
                           const zx::log::Entry& log) {
        if (!fromPage(r)) return failed(403, zx::Error("request did not come from the diagnostics page"));
        auto lookup = getUserContext(std::string(r.http.query_value("user").value_or("")), users);
        if (!lookup.user) return failed(lookup.status, zx::Error(lookup.error));
        const std::string userID = std::string(r.http.query_value("user").value_or(""));
        tracker->startIfIdle(userID, [user = lookup.user] { return runDryRun(*user); });
        return renderStatus(*templates, w, userID, *tracker, log);
      },
      get);
  router.register_(
      "/telemetry/dry-run/status",
      [templates, tracker](net::HttpResponse& w, const Request& r, const UserContextMap&, const zx::log::Entry& log) {
        const std::string userID(r.http.query_value("user").value_or(""));
        if (userID.empty()) return failed(400, zx::Error("missing user parameter"));
        return renderStatus(*templates, w, userID, *tracker, log);
      },
      get);
}

}  // namespace zx::skyfold::httpserver
