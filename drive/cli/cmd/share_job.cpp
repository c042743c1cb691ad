// The share itself, which the running daemon does as a background job: queued over
// "/cli/share", then watched on the pending list until it has gone, its outcome taken from the
// daemon's job reports.

#include <cstdlib>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/share.hpp"
#include "drive/cli/cmd/share_job_follower.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/random.hpp"

namespace zx::cmd {
namespace {

using json = nlohmann::json;

std::string formValue(const formFields& form, std::string_view key) {
  for (const auto& [k, v] : form)
    if (k == key) return v;
  return {};
}

// "5s", or "200ms" for an interval of less than whole seconds.
std::string intervalText(std::chrono::milliseconds interval) {
  if (interval.count() % 1000 == 0) return fmt::format("{}s", interval.count() / 1000);
  return fmt::format("{}ms", interval.count());
}

Result<bool> stillPending(const shareDaemon& daemon, const std::string& userID, const shareTarget& target) {
  auto body = sharePut(daemon.address, "/share/pending/status", {{"uid", userID}});
  if (!body) return fail(body.error());
  auto list = json::parse(*body, nullptr, false);
  if (list.is_discarded() || !(list.is_array() || list.is_null()))
    return fail("the pending share jobs are not a JSON list");
  const auto collID = UUIDToURLBase64(target.shareCollUUID);
  const auto dirID = UUIDToURLBase64(target.dirUUID);
  for (const auto& job : list) {
    if (!job.is_object()) continue;
    if (job.value("coll_id", "") == collID && job.value("node_id", "") == dirID &&
        job.value("node_name", "") == target.dirName)
      return true;
  }
  return false;
}

// The verdict on a job that has left the pending list, or whose outcome arrived.
Status verdict(const shareOptions& opts, const shareJobOutcome& outcome) {
  auto& out = opts.progressOutput();
  using Kind = shareJobOutcome::Kind;
  if (outcome.kind == Kind::completed) {
    out << "Background share job finished.\n";
    return {};
  }
  if (outcome.kind == Kind::hardFailed || outcome.kind == Kind::failed)
    return fail("background share job failed: " + outcome.errorMessage);
  if (outcome.subscriptionLost) {
    out << "Background share job finished.\n"
        << "outcome not known: the job's notifications could not be followed\n";
    return {};
  }
  return fail("background share job ended without reporting its outcome");
}

}  // namespace

shareDaemon shareDaemonFor(const util::Config& config) {
  shareDaemon d;
  d.address = config.DaemonAddress();
  d.webOrigin = config.LocalWebAddress();
  if (config.Mode().ZembrixMode() == "prod") return d;
  if (const char* v = std::getenv("ZX_SHARE_POLL_INTERVAL_MS"); v != nullptr && std::atoi(v) > 0)
    d.pollInterval = std::chrono::milliseconds(std::atoi(v));
  return d;
}

Result<std::string> sharePut(const std::string& daemonAddress, const std::string& route, const formFields& form) {
  auto res = daemonPut(fmt::format("http://{}{}", daemonAddress, route), form);
  if (!res) return fail(res.error());
  if (res->status == 0) return fail("no HTTP response");
  if (res->status != 200) {
    // The refusal can name the directory in the clear; the record keeps only the status, the
    // error on the terminal the whole text.
    logging::UserField(formValue(form, "uid")).WithField("status", res->statusText).Error("share request refused");
    return fail(fmt::format("{}: {}", res->body, res->statusText));
  }
  return std::move(res->body);
}

Result<std::string> queueAsyncShareJobHTTP(const shareOptions& opts, const std::string& daemonAddress,
                                           const std::vector<shareGroup>& groups, const shareTarget& target) {
  json groupList = json::array();
  for (const auto& g : groups) groupList.push_back({{"permission", g.permission}, {"uids", g.userIDs}});
  const auto requestID = util::RandString(8, opts.userID);

  auto queued = opts.step("Queueing share request...");
  auto put = sharePut(daemonAddress, "/cli/share",
                      {{"uid", opts.userID},
                       {"collid", UUIDToURLBase64(target.shareCollUUID)},
                       {"dirid", UUIDToURLBase64(target.dirUUID)},
                       {"share_groups", groupList.dump()},
                       {"dirname", target.dirName},
                       {"request_id", requestID}});
  if (!put) return fail(put.error().wrap("failed to queue share job"));
  queued();
  auto& out = opts.progressOutput();
  for (const auto& g : groups) {
    out << fmt::format("  {}: {}\n", g.permission, fmt::join(g.userIDs, ", "));
  }
  out << "Share request queued.\n"
      << "Background share job is in progress; you can quit this command and the job will continue.\n";
  return requestID;
}

Status waitForAsyncShareJobCompletionHTTP(const shareOptions& opts, const shareDaemon& daemon,
                                          const shareTarget& target, const std::string& requestID,
                                          shareJobFollower* follower) {
  const auto deadline = std::chrono::steady_clock::now() + daemon.timeout;
  const auto label = fmt::format("Waiting for background share job (polling every {})...",
                                 intervalText(daemon.pollInterval));
  while (true) {
    auto pending = stillPending(daemon, opts.userID, target);
    if (!pending) return fail(pending.error());
    if (!*pending) {
      // The report is sent before the job leaves the list, but may still be on its way.
      return verdict(opts, follower ? follower->Await(requestID, daemon.outcomeGrace)
                                    : shareJobOutcome{shareJobOutcome::Kind::pending, "", true});
    }
    if (std::chrono::steady_clock::now() > deadline) return fail("timed out waiting for background share job to finish");
    auto waited = opts.step(label);
    const auto nextPoll = std::chrono::steady_clock::now() + daemon.pollInterval;
    std::optional<shareJobOutcome> outcome;
    if (follower) outcome = follower->Await(requestID, daemon.pollInterval);
    // A lost subscription ends the wait early; the polls keep their pace.
    if (!outcome || !outcome->final()) std::this_thread::sleep_until(nextPoll);
    waited();
    if (outcome && outcome->final()) return verdict(opts, *outcome);
  }
}

}  // namespace zx::cmd
