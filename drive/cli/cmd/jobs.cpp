// The job commands: list-jobs prints one kind of the running daemon's background jobs of a
// user, clear-jobs cancels every one of them and checks that none is left. Both talk only to
// the daemon's loopback interface.

#include <iostream>
#include <sstream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "drive/cli/cmd/clients.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/drive_url.hpp"
#include "drive/cli/cmd/output.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/cryptorequest/cryptorequest.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cmd {

// The job-type word that the two job commands share.
std::string jobType;

namespace {

using json = nlohmann::json;

constexpr const char* kShare = "share";
constexpr const char* kEdit = "edit";
constexpr const char* kSyncRule = "sync_rule";

std::string route(const util::Config& config, std::string_view path) {
  return fmt::format("http://{}{}", config.DaemonAddress(), path);
}

// The listing's reply as JSON; an undecodable reply ends the process.
json requestPendingJobList(const std::string& url, const std::string& user) {
  const auto body = sendHTTPReq(url, {{"uid", user}}, user);
  auto decoded = json::parse(body, nullptr, false);
  if (decoded.is_discarded()) logging::UserField(user).Fatal(fmt::format("invalid JSON reply from {}", url));
  return decoded;
}

// A text member of a job record; absent or null reads as empty.
std::string text(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : it->dump();
}

const json& listOrFatal(const json& reply, const std::string& user) {
  if (reply.is_null()) {
    static const json empty = json::array();
    return empty;
  }
  if (!reply.is_array()) logging::UserField(user).Fatal("job list reply is not a JSON list");
  return reply;
}

std::string reencodedID(const std::string& base64url) {
  auto id = collection::Base64URLIDToID(base64url);
  if (!id) logging::Entry().WithError(id.error()).Fatal(id.error().message());
  return id->URLEncode();
}

void sendCancelRequest(const std::map<std::string, std::string>& form, const std::string& url,
                       const std::string& user) {
  sendHTTPReq(url, form, user);
}

void CancelPendingShareJobs(const json& jobs, const std::string& url, const std::string& user) {
  for (const auto& job : jobs) {
    logging::UserField(user)
        .WithField("nodeID", text(job, "node_id"))
        .WithField("collID", text(job, "coll_id"))
        .WithField("nodeName", text(job, "node_name"))
        .Info("Cancelling job");
    sendCancelRequest(
        {{"uid", user}, {"collid", reencodedID(text(job, "coll_id"))}, {"nodeid", reencodedID(text(job, "node_id"))}},
        url, user);
  }
}

void CancelActiveEditJobs(const json& jobs, const std::string& url, const std::string& user) {
  for (const auto& job : jobs) {
    logging::UserField(user)
        .WithField("fileID", text(job, "file_id"))
        .WithField("collID", text(job, "coll_id"))
        .WithField("filename", text(job, "file_name"))
        .Info("Cancelling edit job");
    sendCancelRequest({{"uid", user}, {"collid", text(job, "coll_id")}, {"fileid", text(job, "file_id")}}, url, user);
  }
}

Status assertNoPendingJobs(const std::string& type, const std::string& statusURL, const std::string& user) {
  const auto reply = requestPendingJobList(statusURL, user);
  if (type == kSyncRule) {
    if (reply.is_boolean() && reply.get<bool>()) {
      logging::UserField(user).Error("failed to cancel sync rule job");
      return fail(Error("failed to cancel sync rule job"));
    }
  } else if (!listOrFatal(reply, user).empty()) {
    // An error without words tells the operator nothing.
    return fail(Error(type == kEdit ? "failed to cancel all active edit jobs" : "failed to cancel all pending share jobs"));
  }
  logging::UserField(user).WithField("jobType", type).Info("No more pending jobs in the database.");
  return {};
}

// Cancels every listed job, then lists again to see that none is left.
Status clearListed(const util::Config& config, const std::string& user, const std::string& type,
                   std::string_view listRoute, std::string_view cancelRoute, const char* countField,
                   void (*cancel)(const json&, const std::string&, const std::string&)) {
  const auto listURL = route(config, listRoute);
  const auto reply = requestPendingJobList(listURL, user);
  const auto& jobs = listOrFatal(reply, user);
  logging::UserField(user).WithField(countField, jobs.size()).Info("New cancelling jobs session");
  cancel(jobs, route(config, cancelRoute), user);
  return assertNoPendingJobs(type, listURL, user);
}

Status clearJobs(const util::Config& config, const std::string& user, const std::string& type) {
  if (type == kShare) {
    return clearListed(config, user, type, "/share/pending/status", "/share/pending/clear", "numPendingJobs",
                       CancelPendingShareJobs);
  }
  if (type == kEdit) {
    return clearListed(config, user, type, "/edit/session/list", "/edit/session/clear", "number of active edit jobs",
                       CancelActiveEditJobs);
  }
  if (type == kSyncRule) {
    logging::UserField(user).Info("Cancelling all sync_rule job");
    sendCancelRequest({{"uid", user}}, route(config, "/local/sync/cancel"), user);
    return assertNoPendingJobs(type, route(config, "/local/sync/isActive"), user);
  }
  Error err(fmt::format(
      "unsupported job type: {}. We only support \"share\" \"edit\", and \"sync_rule\" job type for now", type));
  logging::UserField(user).WithError(err).Error(err.message());
  return fail(err);
}

void listSharingJobs(const util::Config& config, const std::string& user) {
  const auto reply = requestPendingJobList(route(config, "/share/pending/status"), user);
  const auto& jobs = listOrFatal(reply, user);
  std::cout << fmt::format("Number of pending share jobs: {}.", jobs.size()) << "\n";
  stdoutWriter w(3, 0, 1, ' ');
  w.Write(tabRow("NodeName", "NodeID", "collID", "Permission", "Expiration"));
  for (const auto& job : jobs) {
    w.Write(tabRow(text(job, "node_name"), text(job, "node_id"), text(job, "coll_id"), text(job, "permission"),
                text(job, "expiration")));
  }
  w.Write("\n");
  w.Write(tabRow("NodeName", "Sharee"));
  for (const auto& job : jobs) {
    w.Write(text(job, "node_name"));
    if (auto sharees = job.find("sharees"); sharees != job.end() && sharees->is_array()) {
      for (const auto& s : *sharees) w.Write("\t" + (s.is_string() ? s.get<std::string>() : s.dump()) + "\n");
    }
  }
  w.Close();
}

void listEditJobs(const util::Config& config, const std::string& user) {
  const auto reply = requestPendingJobList(route(config, "/edit/session/list"), user);
  const auto& jobs = listOrFatal(reply, user);
  std::cout << fmt::format("Number of active edit Jobs: {}.\nList of active edit jobs: \n", jobs.size());
  stdoutWriter w(3, 0, 3, ' ');
  w.Write(tabRow("filename", "fileID", "collID", "JobStage"));
  for (const auto& job : jobs) {
    w.Write(tabRow(text(job, "file_name"), text(job, "file_id"), text(job, "coll_id"), text(job, "job_stage")));
  }
  w.Close();
}

std::int64_t number(const json& record, const char* key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

void listActiveSyncRuleJob(const util::Config& config, const std::string& user) {
  const auto reply = requestPendingJobList(route(config, "/local/sync/list"), user);
  const auto& jobs = listOrFatal(reply, user);
  if (jobs.empty()) {
    std::cout << "there is no active sync rule job\n";
    return;
  }
  stdoutWriter w(3, 0, 1, ' ');
  for (const auto& job : jobs) {
    const json retry = job.value("retry_time", json::object());
    w.Write("JobID\tJobType\tMaxRetry\tStatus\tTrace\tUserID\tCurrentRetryTime\tMaxRetryTime\tMaxSleepCount\n");
    w.Write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", text(job, "job_id"), text(job, "job_type"),
                        number(job, "max_retry"), text(job, "status"), text(job, "trace"), text(job, "user_id"),
                        text(retry, "current"), text(retry, "max"), number(retry, "sleep_count")));
    w.Write("collID\tNodeID\tSync\n");
    if (auto rules = job.find("sync_rules_map"); rules != job.end() && rules->is_object()) {
      for (const auto& [coll, list] : rules->items()) {
        w.Write(coll);
        if (!list.is_array()) continue;
        for (const auto& rule : list) w.Write(fmt::format("\t{}\t{}\n", text(rule, "nodeID"), text(rule, "sync")));
      }
    }
  }
  w.Close();
}

Status listJobs(const util::Config& config, const std::string& user, const std::string& type) {
  if (type == kShare) {
    listSharingJobs(config, user);
  } else if (type == kEdit) {
    listEditJobs(config, user);
  } else if (type == kSyncRule) {
    listActiveSyncRuleJob(config, user);
  } else {
    return fail(Error("We only support \"share\", \"edit\", and \"sync_rule\" job type for now."));
  }
  return {};
}

// The configuration, and the user among the machine's users; an unknown user ends the process
// before any loopback request.
std::unique_ptr<util::Config> jobCommandStart(const Invocation& inv) {
  auto config = commandConfig(inv.flags, inv.flags.mode);
  for (const auto& u : userkeys::CryptoKeySource(config->CryptoAddress()).GetAvailableUsers()) {
    if (utf8::EqualIgnoringCase(u.UserID, userID)) return config;
  }
  logging::UserField(userID).Fatal(fmt::format("user `{}` not found", userID));
}

std::string jobExample(const char* format) {
  const std::string exe = "Zembrix_Client.exe";
  return fmt::format(fmt::runtime(format), "\\", exe, kShare, "\\", exe, kEdit, "\\", exe, kSyncRule);
}

}  // namespace

void addJobCommands(CLI::App& root, const Invocation& inv, Status& outcome) {
  auto* clear = root.add_subcommand("clear-jobs", "Delete every job in the queue of the specified type.");
  clear->footer("Examples:\n" +
                jobExample("1) Delete every pending share job: .{}{} clear-jobs -t {} -u <user_id>\n2) Delete every "
                           "active edit job: .{}{} clear-jobs -t {} -u <user_id>\n3) Delete every active sync rule "
                           "job: .{}{} clear-jobs -t {} -u <user_id>"));
  auto* list = root.add_subcommand("list-jobs", "List every job in the queue of the specified type.");
  list->footer("Examples:\n" +
               jobExample("1) List every pending share job : .{}{} list-jobs -t {} -u <user_id>\n2) List every active "
                          "edit job: .{}{} list-jobs -t {} -u <user_id>\n3) List every active sync rule job: .{}{} "
                          "list-jobs -t {} -u <user_id>"));
  for (auto* sub : {clear, list}) {
    sub->add_option("-u,--user", userID, "userID (required)")->required();
    sub->add_option("-t,--type", jobType, "job type (required)")->required();
    sub->allow_extras();
  }
  clear->callback([&inv, &outcome] {
    auto config = jobCommandStart(inv);
    outcome = clearJobs(*config, userID, jobType);
  });
  list->callback([&inv, &outcome] {
    auto config = jobCommandStart(inv);
    outcome = listJobs(*config, userID, jobType);
  });
}

}  // namespace zx::cmd
