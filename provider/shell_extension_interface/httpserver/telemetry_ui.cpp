/*
 * Serves the diagnostics pages. Registration parses the templates once and installs one
 * dispatcher, which picks a row of the view table by the "view" parameter, treats the "user"
 * parameter as that row demands and calls the row's renderer. The renderers here fill a template
 * dictionary, mostly from the users' state in memory, and pass it to a shared step that turns a
 * template failure into a 500. The full page embeds the overview of the first user in the sorted
 * list. The handlers hold the template set and the dry run tracker through shared pointers, so
 * both live as long as the routes.
 */
#include "provider/shell_extension_interface/httpserver/telemetry_ui.hpp"

#include <algorithm>
#include <array>

#include "provider/shell_extension_interface/httpserver/cancel_file_job.hpp"
#include "provider/shell_extension_interface/httpserver/dry_run.hpp"
#include "provider/shell_extension_interface/httpserver/query_routes.hpp"
#include "provider/shell_extension_interface/httpserver/static_files.hpp"
#include "provider/shell_extension_interface/httpserver/tabs.hpp"

namespace zx::skyfold::httpserver {
namespace {

// A view here must also be a row name in kViews, because the dispatcher answers 400 for any other
// name.
struct tabButton {
  std::string_view label, view;
  bool autoRefresh;
};
// The tab strip in its order; the forms and actions are not refreshed, so typed input stays.
constexpr std::array<tabButton, 9> kTabs{{
    {"System Info", "system-info", true},
    {"Overview", "overview", true},
    {"Hydration Progress", "hydration", true},
    {"Events", "events", true},
    {"Metrics", "metrics", true},
    {"Dry Run", "dry-run", false},
    {"Query", "query", false},
    {"Restore", "restore", false},
    {"Export Logs", "export-logs", false},
}};

// The table holds plain function pointers that take the request alone, so this hands over the
// tracker as the second argument.
httpResult renderDryRun(const viewRequest& v) { return renderDryRunTab(v, v.dryRuns); }

httpResult renderQueryTab(const viewRequest& v) {
  ctemplate::TemplateDictionary data("tab_query");
  return renderView(v, "tab_query", data, "Failed to render query tab");
}

// One row per view; a tab's view joins by its row.
constexpr telemetryView kViews[] = {
    {"", userNeed::none, renderTelemetryEntryPoint},
    {"users", userNeed::none, renderUserList},
    {"overview", userNeed::lookedUp, renderOverviewTab},
    {"hydration", userNeed::lookedUp, renderHydrationTab},
    {"events", userNeed::lookedUp, renderEventsTab},
    {"metrics", userNeed::lookedUp, renderMetricsTab},
    {"query", userNeed::none, renderQueryTab},
    {"system-info", userNeed::lookedUp, renderSystemInfoTab},
    {"restore", userNeed::none, renderRestoreTab},
    {"dry-run", userNeed::asGiven, renderDryRun},
    {"export-logs", userNeed::nonEmpty, renderExportLogsTab},
};

void fillTabs(ctemplate::TemplateDictionary& data, bool userSelected) {
  for (const auto& tab : kTabs) {
    auto* button = data.AddSectionDictionary("TAB");
    // Overview is marked active because renderTelemetryEntryPoint embeds tab_overview in the page;
    // the two have to change together.
    const bool active = tab.view == "overview";
    button->ShowSection(userSelected ? "TAB_ENABLED" : "TAB_DISABLED");
    button->SetValue("LABEL", std::string(tab.label));
    button->SetValue("VIEW", std::string(tab.view));
    button->SetValue("AUTO_REFRESH", tab.autoRefresh ? "true" : "false");
    button->SetValue("ACTIVE_CLASS", active ? " active" : "");
    button->SetValue("SELECTED", active ? "true" : "false");
  }
}

}  // namespace

// The value must be exactly "true"; a missing header reads as empty and is refused.
bool fromPage(const Request& r) { return r.http.headers.get("HX-Request").value_or("") == "true"; }

std::span<const telemetryView> telemetryViews() { return kViews; }

// The result shares ownership of the context, so the user stays alive through a render even if the
// map drops it meanwhile. An id stored with a null context gives 500, an unknown id 404.
userLookup getUserContext(const std::string& userID, const UserContextMap& users) {
  if (userID.empty()) return {nullptr, 400, "missing user parameter"};
  auto found = users.Load(userID);
  if (!found) return {nullptr, 404, "user not found"};
  if (!*found) return {nullptr, 500, "user context is nil"};
  return {*found, 200, {}};
}

UserListData getSortedUserList(const UserContextMap& users, const zx::log::Entry& log) {
  UserListData list;
  users.Range([&](const std::string& id, const std::shared_ptr<UserContext>& user) {
    if (!user) {
      log.WithField("userID", id).Error("user context is nil in getSortedUserList");
      return true;
    }
    // Without UserInfo the row falls back to the map key and an empty path. The id listed here is
    // looked up in the map again, so UserInfo's UserID has to equal the key it is stored under.
    list.Users.push_back({user->UserInfo ? user->UserInfo->UserID : id,
                          user->UserInfo ? user->UserInfo->SyncRootPath : "", user->IsCloudLocked()});
    return true;
  });
  // The order also decides the default user, since the page selects the front of this list.
  // Comparison is by bytes, so "Zed" comes before "adam".
  std::sort(list.Users.begin(), list.Users.end(),
            [](const UserListItem& a, const UserListItem& b) { return a.UserID < b.UserID; });
  return list;
}

// Values go in raw, as escaping is left to the templates. With an empty SelectedUserID no row that
// has an id is marked.
void fillUserList(ctemplate::TemplateDictionary& data, const UserListData& users) {
  data.ShowSection(users.Users.empty() ? "NO_USERS" : "HAS_USERS");
  for (const auto& item : users.Users) {
    auto* row = data.AddSectionDictionary("USER");
    row->SetValue("USER_ID", item.UserID);
    row->SetValue("SYNC_ROOT_PATH", item.SyncRootPath);
    row->SetValue("SELECTED_CLASS", item.UserID == users.SelectedUserID ? " selected" : "");
    if (item.CloudLocked) row->ShowSection("CLOUD_LOCKED");
  }
}

void addLabelledRow(ctemplate::TemplateDictionary& data, const char* section, const char* label,
                    const std::string& value) {
  auto* row = data.AddSectionDictionary(section);
  row->SetValue("LABEL", label);
  row->SetValue("VALUE", value);
}

// The caller's message goes to the log only; the 500 carries the template error itself.
httpResult renderView(const viewRequest& v, const std::string& name, const ctemplate::TemplateDictionary& data,
                      std::string_view failureMessage) {
  if (auto rendered = renderTemplate(v.w, name, data, v.templates); !rendered) {
    v.log.WithError(rendered.error()).Error(failureMessage);
    return failed(500, rendered.error());
  }
  return ok();
}

httpResult renderTelemetryEntryPoint(const viewRequest& v) {
  UserListData users = getSortedUserList(v.users, v.log);
  ctemplate::TemplateDictionary data("telemetry_layout");
  if (!users.Users.empty()) {
    users.SelectedUserID = users.Users.front().UserID;
    // The list is a snapshot, so a user who left since then makes the whole page answer with the
    // lookup's status.
    auto lookup = getUserContext(users.SelectedUserID, v.users);
    if (!lookup.user) return failed(lookup.status, zx::Error(lookup.error));
    data.ShowSection("HAS_TAB_DATA");
    // The include is filled by the same function as the separate overview fragment, so both show
    // the same content.
    auto* tab = data.AddIncludeDictionary("TAB_DATA");
    tab->SetFilename("tab_overview");
    fillOverview(*tab, buildOverviewData(*lookup.user, v.log));
  } else {
    data.ShowSection("NO_USER");
  }
  data.SetValue("SELECTED_USER_ID", users.SelectedUserID);
  auto* list = data.AddIncludeDictionary("USER_LIST");
  list->SetFilename("user_list");
  fillUserList(*list, users);
  fillTabs(data, !users.Users.empty());
  return renderView(v, "telemetry_layout", data, "Failed to render telemetry layout");
}

httpResult renderUserList(const viewRequest& v) {
  ctemplate::TemplateDictionary data("user_list");
  fillUserList(data, getSortedUserList(v.users, v.log));
  return renderView(v, "user_list", data, "Failed to render user list");
}

// Dereferences v.user unchecked: the view's row asks for lookedUp, so the dispatcher has already
// answered for a missing user.
httpResult renderOverviewTab(const viewRequest& v) {
  ctemplate::TemplateDictionary data("tab_overview");
  fillOverview(data, buildOverviewData(*v.user, v.log));
  return renderView(v, "tab_overview", data, "Failed to render overview tab");
}

void registerTelemetryUIHandlers(Router& router, const zx::log::Entry& log) {
  auto parsed = initTelemetryTemplates();
  // Returning before the first registration leaves out the redirect and the static files too,
  // while the caller carries on.
  if (!parsed) {
    log.WithError(parsed.error()).Error("Failed to initialize telemetry templates");
    return;
  }
  std::shared_ptr<const TemplateSet> templates = std::move(*parsed);
  auto dryRuns = std::make_shared<dryRunTracker>();
  // The running mode is captured as a copy. The viewRequest below only refers to it, the templates
  // and the tracker, so it must not outlive the call.
  handlerFunc dispatch = [templates, dryRuns, mode = router.mode()](net::HttpResponse& w, const Request& r, const UserContextMap& users,
                                     const zx::log::Entry& entry) -> httpResult {
    // Without a "view" parameter the name is empty, which matches the page frame's row.
    const std::string view(r.http.query_value("view").value_or(""));
    const auto views = telemetryViews();
    auto found = std::find_if(views.begin(), views.end(), [&](const telemetryView& t) { return t.name == view; });
    if (found == views.end()) return failed(400, zx::Error("Invalid view parameter"));
    viewRequest v{w, r, users, entry, *templates, std::string(r.http.query_value("user").value_or("")), nullptr, *dryRuns,
                  mode};
    if (found->need == userNeed::lookedUp) {
      auto lookup = getUserContext(v.userID, users);
      if (!lookup.user) return failed(lookup.status, zx::Error(lookup.error));
      // Only a nonempty id is asked for in the next case; whether such a user runs is not checked.
      // For asGiven even an empty id passes through to the renderer.
      v.user = std::move(lookup.user);
    } else if (found->need == userNeed::nonEmpty && v.userID.empty()) {
      return failed(400, zx::Error("missing user parameter"));
    }
    w.headers.set("Content-Type", "text/html; charset=utf-8");
    return found->render(v);
  };
  const std::string get = "GET";
  // The server's own address leads a browser to the pages; it is that one path alone.
  router.register_(
      "/",
      [](net::HttpResponse& w, const Request&, const UserContextMap&, const zx::log::Entry&) -> httpResult {
        w.status = 302;
        w.headers.set("Location", "/telemetry");
        return {302, std::nullopt};
      },
      get);
  router.register_("/telemetry", dispatch, get);
  router.register_("/telemetry/", dispatch, get);
  router.register_(
      "/telemetry/cancel-file-job",
      [](net::HttpResponse& w, const Request& r, const UserContextMap& users, const zx::log::Entry& entry) {
        // The mark is checked before the handler runs, so a refused request cancels nothing. The
        // handler writes its own reply, failures included, hence the plain ok() after it.
        if (!fromPage(r)) return failed(403, zx::Error("request did not come from the diagnostics page"));
        cancelFileJobHandler(w, r, users, entry);
        return ok();
      },
      get);
  router.register_(
      "/telemetry/restore-placeholder-action",
      [templates](net::HttpResponse& w, const Request& r, const UserContextMap& users, const zx::log::Entry& entry) {
        if (!fromPage(r)) return failed(403, zx::Error("request did not come from the diagnostics page"));
        return restorePlaceholderAction(*templates, w, r, users, entry);
      },
      get);
  registerTelemetryQueryRoutes(router, templates);
  // Sharing the dispatcher's tracker lets the dry run tab see what these routes record.
  registerTelemetryDryRunRoutes(router, templates, dryRuns);
  registerStaticFileServer(router, log);
}

}  // namespace zx::skyfold::httpserver
