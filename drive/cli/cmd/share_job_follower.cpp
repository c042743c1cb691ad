#include "drive/cli/cmd/share_job_follower.hpp"

#include <fmt/format.h>

#include "common/net/websocket.hpp"
#include "common/utf8.hpp"
#include "drive/cli/cmd/proto_json.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/async_job.pb.h"

namespace zx::cmd {
namespace {

namespace daemonpb = ::filesync_daemon;
using Kind = shareJobOutcome::Kind;

}  // namespace

Result<std::unique_ptr<shareJobFollower>> shareJobFollower::Open(const std::string& daemonAddress,
                                                                 const std::string& origin,
                                                                 const std::string& userID) {
  net::WsDialOptions options;
  options.handshake_timeout = std::chrono::seconds(30);
  options.headers = {{"Origin", origin}, {"x-events", "ASYNCJOB"}};
  auto conn = net::ws_dial(fmt::format("ws://{}/subscribe_all", daemonAddress), options);
  if (!conn) return fail(conn.error());
  return std::unique_ptr<shareJobFollower>(new shareJobFollower(std::move(*conn), userID));
}

shareJobFollower::shareJobFollower(std::unique_ptr<net::WsConnection> conn, std::string userID)
    : conn_(std::move(conn)), userID_(utf8::ToLower(userID)) {
  reader_ = std::thread([this] { read(); });
}

shareJobFollower::~shareJobFollower() {
  // Closing fails the read in progress and every later one, whichever the reader is in.
  (void)conn_->close();
  reader_.join();
}

void shareJobFollower::read() {
  while (true) {
    auto message = conn_->read_message();
    if (!message) break;
    daemonpb::Notification n;
    if (!ParseProtoMessage(message->data, n) || n.type() != daemonpb::Notification::ASYNCJOB) continue;
    std::lock_guard lock(mu_);
    for (const auto& job : n.async_jobs()) {
      if (job.job_type() != daemonpb::AsyncJob::SHARE || utf8::ToLower(job.userid()) != userID_) continue;
      auto& outcome = byRequest_[job.requestid()];
      switch (job.status()) {
        case daemonpb::AsyncJob::COMPLETED:
          outcome = {Kind::completed, "", false};
          break;
        case daemonpb::AsyncJob::FAILED:
          outcome = {Kind::failed, job.error_message(), false};
          break;
        case daemonpb::AsyncJob::HARD_FAILED:
          outcome = {Kind::hardFailed, job.error_message(), false};
          break;
        default:
          // A retry that starts does not undo the failure before it; only a success does.
          break;
      }
    }
    changed_.notify_all();
  }
  logging::UserField(userID_).Info("share job notifications ended");
  std::lock_guard lock(mu_);
  lost_ = true;
  changed_.notify_all();
}

shareJobOutcome shareJobFollower::outcomeOf(const std::string& requestID) const {
  shareJobOutcome out;
  if (auto it = byRequest_.find(requestID); it != byRequest_.end()) out = it->second;
  out.subscriptionLost = lost_;
  return out;
}

shareJobOutcome shareJobFollower::Await(const std::string& requestID, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return lost_ || outcomeOf(requestID).final(); });
  return outcomeOf(requestID);
}

}  // namespace zx::cmd
