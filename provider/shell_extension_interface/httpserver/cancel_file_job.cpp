#include "provider/shell_extension_interface/httpserver/cancel_file_job.hpp"

#include <fmt/format.h>

#include "common/markup.hpp"
#include "common/uuid.hpp"
#include "provider/drive_interface/drivehttp/jobs.hpp"

namespace zx::skyfold::httpserver {
namespace {

void renderBox(net::HttpResponse& w, std::string_view colours, std::string_view message) {
  w.status = 200;
  w.body = fmt::format(
      "<div style=\"padding: 8px; margin-top: 8px; border: 1px solid; border-radius: 4px; font-size: 13px; {}\">{}</div>",
      colours, EscapeMarkup(message));
}

zx::Result<zx::uuid::Bytes> requiredUUID(const Request& r, std::string_view key, std::string_view missing,
                                         std::string_view invalid) {
  const std::string text = r.formValue(key);
  if (text.empty()) return zx::fail(std::string(missing));
  auto id = zx::uuid::parse(text);
  if (!id) return zx::fail(id.error().wrap(invalid));
  return *id;
}

zx::Status cancelFileJob(const Request& r, const UserContextMap& users) {
  auto coll = requiredUUID(r, "coll_id", "missing collection ID parameter", "invalid coll_id parameter");
  if (!coll) return zx::fail(coll.error());
  auto entry = requiredUUID(r, "entry_id", "missing file ID parameter", "invalid entry_id parameter");
  if (!entry) return zx::fail(entry.error());
  if (r.formValue("file_path").empty()) return zx::fail("missing path parameter");
  const std::string fileOp = r.formValue("file_op");
  if (fileOp.empty()) return zx::fail("missing cloud file operation parameter");
  const std::string userID = r.formValue("user_id");
  if (userID.empty()) return zx::fail("missing user parameter");
  auto user = users.Load(userID);
  if (!user || !*user)
    return zx::fail(zx::Error(fmt::format("user with ID {} not found in users context map", userID))
                        .wrap("user context error"));
  const drivehttp::CancelFileRequest request{
      .UserID = userID, .FileOp = fileOp, .CollUUID = *coll, .FileUUID = *entry};
  if (auto sent = drivehttp::SendCancelRequest(r.ctx, request, (*user)->ZxConfig.DriveDaemonAddr,
                                               (*user)->DriveFuncs.CancelFileJob);
      !sent)
    return zx::fail(sent.error().wrap("failed to cancel file job"));
  return {};
}

}  // namespace

void renderSuccess(net::HttpResponse& w, std::string_view message, const zx::log::Entry&) {
  renderBox(w, "color: #059669; background: #d1fae5; border-color: #6ee7b7;", message);
}

void renderError(net::HttpResponse& w, std::string_view message, const zx::log::Entry&) {
  renderBox(w, "color: #dc2626; background: #fee2e2; border-color: #fca5a5;", message);
}

void cancelFileJobHandler(net::HttpResponse& w, const Request& r, const UserContextMap& users,
                          const zx::log::Entry& log) {
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  if (auto cancelled = cancelFileJob(r, users); !cancelled) {
    log.WithError(cancelled.error()).Error("Error handling cancel file job request");
    renderError(w, cancelled.error().message(), log);
    return;
  }
  renderSuccess(w, "Cancel request sent successfully", log);
}

}  // namespace zx::skyfold::httpserver
