#include <fmt/format.h>

#include "common/markup.hpp"
#include "provider/shell_extension_interface/httpserver/form.hpp"
#include "provider/shell_extension_interface/httpserver/restore.hpp"
#include "provider/shell_extension_interface/httpserver/tabs.hpp"

namespace zx::skyfold::httpserver {
namespace {

// Shown in the result box, so a failure is answered as a page.
void writeRestoreError(net::HttpResponse& w, const std::string& message, const zx::log::Entry& log) {
  log.WithError(zx::Error(message)).Error("Failed to handle restore placeholder action");
  w.status = 200;
  w.body = fmt::format(
      "<div class=\"error-item\" style=\"color: #dc2626; border: 1px solid #dc2626; background: #fef2f2; "
      "padding: 12px; border-radius: 4px\">Error: {}</div>",
      EscapeMarkup(message));
}

}  // namespace

httpResult renderRestoreTab(const viewRequest& v) {
  ctemplate::TemplateDictionary data("tab_restore");
  return renderView(v, "tab_restore", data, "Failed to render restore tab");
}

httpResult restorePlaceholderAction(const TemplateSet& set, net::HttpResponse& w, const Request& r,
                                    const UserContextMap& users, const zx::log::Entry& log) {
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  // The path must lie under the user's own sync root, as for the server's restore route.
  auto target = extractUserAndPath(r, users);
  if (!target) {
    writeRestoreError(w, target.error().message(), log);
    return ok();
  }
  const auto entry = log.WithField("path", target->path);
  const auto result = httpPerformRestore(r.ctx, *target->user, target->path, entry);
  if (!result.ErrorMessage.empty()) {
    writeRestoreError(w, result.ErrorMessage, entry);
    return ok();
  }
  ctemplate::TemplateDictionary data("restore_result");
  data.SetValue("CLOUD_LOCKED", result.IsCloudLocked ? "true" : "false");
  if (result.IsCloudLocked)
    data.ShowSection("REMOVED");
  else
    data.SetValue("BACKUP_PATH", result.BackUpPath.empty() ? "<none>" : result.BackUpPath);
  if (!result.IsCloudLocked) data.ShowSection("BACKUP");
  if (auto rendered = renderTemplate(w, "restore_result", data, set); !rendered) {
    entry.WithError(rendered.error()).Error("Failed to render restore result");
    return failed(500, rendered.error());
  }
  return ok();
}

}  // namespace zx::skyfold::httpserver
