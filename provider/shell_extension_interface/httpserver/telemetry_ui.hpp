#pragma once

// The diagnostics pages: one page at "/telemetry" with a bar of the running users and a tab per
// view; each view is an HTML fragment that the page loads into its panel by "view" and "user".
// Data comes from the users' state in memory and, for file jobs, from the drive client.

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <ctemplate/template_dictionary.h>

#include "provider/drive_interface/drivehttp/jobs.hpp"
#include "provider/shell_extension_interface/httpserver/router.hpp"
#include "provider/shell_extension_interface/httpserver/templates.hpp"
#include "provider/telemetry/diagnostics.hpp"

namespace zx::skyfold::httpserver {

struct UserListItem {
  std::string UserID;
  std::string SyncRootPath;
  bool CloudLocked = false;
};
struct UserListData {
  std::vector<UserListItem> Users;  // by user id, byte-wise
  std::string SelectedUserID;
};

using OverviewData = telemetry::OverviewData<drivehttp::ActiveFileJobs>;

struct userLookup {
  std::shared_ptr<UserContext> user;
  int status = 200;
  std::string error;
};
// 400 "missing user parameter", 404 "user not found", 500 "user context is nil".
userLookup getUserContext(const std::string& userID, const UserContextMap& users);
UserListData getSortedUserList(const UserContextMap& users, const zx::log::Entry& log);
OverviewData buildOverviewData(UserContext& user, const zx::log::Entry& log);

// What a view's renderer gets.
class dryRunTracker;

struct viewRequest {
  net::HttpResponse& w;
  const Request& r;
  const UserContextMap& users;
  const zx::log::Entry& log;
  const TemplateSet& templates;
  std::string userID;                 // the "user" parameter
  std::shared_ptr<UserContext> user;  // looked up, for views that need one
  const dryRunTracker& dryRuns;
  const std::string& mode;  // the running mode, which names the logs an export takes
};
// How a view takes its "user" parameter.
enum class userNeed { none, lookedUp, asGiven, nonEmpty };
struct telemetryView {
  std::string_view name;
  userNeed need;
  httpResult (*render)(const viewRequest&);
};
// The views of "/telemetry?view=...", the page frame (empty name) first.
std::span<const telemetryView> telemetryViews();

// A template's data, filled from the records.
void fillUserList(ctemplate::TemplateDictionary& data, const UserListData& users);
void fillOverview(ctemplate::TemplateDictionary& data, const OverviewData& overview);
// One row of a card: a section with its "LABEL" and "VALUE".
void addLabelledRow(ctemplate::TemplateDictionary& data, const char* section, const char* label,
                    const std::string& value);

// Renders a view's template, or answers 500 with the failure logged under the view's message.
httpResult renderView(const viewRequest& v, const std::string& name, const ctemplate::TemplateDictionary& data,
                      std::string_view failureMessage);

httpResult renderTelemetryEntryPoint(const viewRequest& v);
httpResult renderUserList(const viewRequest& v);
httpResult renderOverviewTab(const viewRequest& v);

// Whether htmx sent the request: a cross-site page can make a browser fire the pages' GET routes
// by an image or a link, which carry no Origin header, so an action requires the mark.
bool fromPage(const Request& r);

// The pages' routes, after the server's own; none when the templates do not parse.
void registerTelemetryUIHandlers(Router& router, const zx::log::Entry& log);

}  // namespace zx::skyfold::httpserver
