#include "provider/shell_extension_interface/httpserver/query_routes.hpp"

#include <fmt/format.h>

#include "common/markup.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/shell_extension_interface/httpserver/event_items.hpp"
#include "provider/shell_extension_interface/httpserver/httptype/httptype.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_funcs.hpp"
#include "provider/shell_extension_interface/httpserver/telemetry_ui.hpp"
#include "provider/telemetry/collector.hpp"

namespace zx::skyfold::httpserver {
namespace {

struct queryParams {
  std::string Path, UserID;
};

// Missing parameters are plain 400 answers; the user is checked first.
zx::Result<queryParams> readParams(const Request& r) {
  queryParams q{std::string(r.http.query_value("path").value_or("")),
                std::string(r.http.query_value("user").value_or(""))};
  if (q.UserID.empty()) return zx::fail("missing user parameter");
  if (q.Path.empty()) return zx::fail("missing path parameter");
  return q;
}

void setHTML(net::HttpResponse& w) { w.headers.set("Content-Type", "text/html; charset=utf-8"); }

// A failure to read the placeholder shows in the result box, so it is answered as a page.
httpResult errorFragment(net::HttpResponse& w, const std::string& text) {
  setHTML(w);
  w.status = 200;
  w.body = fmt::format("<div class=\"error-item\" style=\"padding: 12px\">{}</div>", EscapeMarkup(text));
  return ok();
}

httpResult render(net::HttpResponse& w, const TemplateSet& set, const zx::log::Entry& log, const std::string& name,
                  const ctemplate::TemplateDictionary& data, std::string_view failureMessage) {
  setHTML(w);
  if (auto rendered = renderTemplate(w, name, data, set); !rendered) {
    log.WithError(rendered.error()).Error(failureMessage);
    return failed(500, rendered.error());
  }
  return ok();
}

void fillQuery(ctemplate::TemplateDictionary& data, const queryParams& q) {
  data.SetValue("PATH", q.Path);
  data.SetValue("USER_ID", q.UserID);
}

httpResult precheckPlaceholder(const TemplateSet& set, net::HttpResponse& w, const Request& r,
                               const zx::log::Entry& log) {
  auto q = readParams(r);
  if (!q) return failed(400, q.error());
  auto is = placeholder::IsPlaceholderFromPath(q->Path);
  if (!is) return errorFragment(w, fmt::format("Error checking placeholder state: {}", is.error().message()));
  const std::string name = *is ? "placeholder_check_result" : "not_placeholder_result";
  ctemplate::TemplateDictionary data(name);
  fillQuery(data, *q);
  return render(w, set, log, name, data,
                *is ? "Failed to render placeholder check result" : "Failed to render not-placeholder result");
}

httpResult placeholderState(const TemplateSet& set, net::HttpResponse& w, const Request& r,
                            const zx::log::Entry& log) {
  auto q = readParams(r);
  if (!q) return failed(400, q.error());
  auto entry = placeholder::EntryInfoFromPath(q->Path);
  if (!entry) return errorFragment(w, fmt::format("Error getting placeholder entry info: {}", entry.error().message()));
  auto standard = placeholder::StandardInfoFromPath(q->Path);
  if (!standard) return errorFragment(w, fmt::format("Error getting standard info: {}", standard.error().message()));
  const auto e = httptype::ConvertToHTTPEntryInfo(*entry);
  const auto s = httptype::ConvertToHTTPStandardInfo(*standard);
  ctemplate::TemplateDictionary data("placeholder_state_result");
  for (auto [label, value] : {std::pair{"Parent UUID", &e.ParentUUID}, {"Maintainer UUID", &e.MaintainerUUID},
                              {"Coll UUID", &e.CollUUID}, {"Entry UUID", &e.EntryUUID},
                              {"Drive FS Type", &e.DriveFSType}, {"Root Dir UUID", &e.RootDirUUID},
                              {"Linked Coll UUID", &e.LinkedCollUUID}, {"Last Local FS Update", &e.LastLocalFSUpdate},
                              {"Version", &e.Version}, {"Created On Server", &e.HasBeenCreatedOnServer}})
    addLabelledRow(data, "ENTRY_ROW", label, *value);
  addLabelledRow(data, "STANDARD_ROW", "On Disk Data Size", std::to_string(s.OnDiskDataSize));
  addLabelledRow(data, "STANDARD_ROW", "Validated Data Size", std::to_string(s.ValidatedDataSize));
  addLabelledRow(data, "STANDARD_ROW", "Modified Data Size", std::to_string(s.ModifiedDataSize));
  addLabelledRow(data, "STANDARD_ROW", "Properties Size", std::to_string(s.PropertiesSize));
  addLabelledRow(data, "STANDARD_ROW", "Pin State", s.PinState);
  addLabelledRow(data, "STANDARD_ROW", "In Sync State", s.InSyncState);
  addLabelledRow(data, "STANDARD_ROW", "File ID", std::to_string(s.FileID));
  addLabelledRow(data, "STANDARD_ROW", "Sync Root File ID", std::to_string(s.SyncRootFileID));
  addLabelledRow(data, "STANDARD_ROW", "File Identity Length", std::to_string(s.FileIdentityLength));
  return render(w, set, log, "placeholder_state_result", data, "Failed to render placeholder state result");
}

httpResult pathEvents(const TemplateSet& set, net::HttpResponse& w, const Request& r, const UserContextMap& users,
                      const zx::log::Entry& log) {
  auto lookup = getUserContext(std::string(r.http.query_value("user").value_or("")), users);
  if (!lookup.user) return failed(lookup.status, zx::Error(lookup.error));
  const std::string path(r.http.query_value("path").value_or(""));
  if (path.empty()) return failed(400, zx::Error("missing path parameter"));
  std::vector<telemetry::CollectorEvent> events;
  if (lookup.user->Telemetry) events = lookup.user->Telemetry->GetFilterEventsForPath(path, log);
  ctemplate::TemplateDictionary data("path_events_result");
  data.SetValue("COUNT", fmtNumber(static_cast<std::int64_t>(events.size())));
  if (events.empty()) data.ShowSection("NO_EVENTS");
  for (const auto& event : events) fillEventItem(*data.AddSectionDictionary("EVENT"), event);
  return render(w, set, log, "path_events_result", data, "Failed to render path events result");
}

}  // namespace

void registerTelemetryQueryRoutes(Router& router, std::shared_ptr<const TemplateSet> templates) {
  const std::string get = "GET";
  router.register_(
      "/telemetry/placeholder-state",
      [templates](net::HttpResponse& w, const Request& r, const UserContextMap&, const zx::log::Entry& log) {
        return placeholderState(*templates, w, r, log);
      },
      get);
  router.register_(
      "/telemetry/precheck-placeholder",
      [templates](net::HttpResponse& w, const Request& r, const UserContextMap&, const zx::log::Entry& log) {
        return precheckPlaceholder(*templates, w, r, log);
      },
      get);
  router.register_(
      "/telemetry/path-events",
      [templates](net::HttpResponse& w, const Request& r, const UserContextMap& users, const zx::log::Entry& log) {
        return pathEvents(*templates, w, r, users, log);
      },
      get);
}

}  // namespace zx::skyfold::httpserver
