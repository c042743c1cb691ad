/*
 * Sets up an upload session, runs it and shuts it down. NewUploader turns the configuration into
 * Settings; Execute starts the dispatcher, walks the sources on the calling thread, waits for the
 * queue to finish and then reports. Every task Execute starts is joined before its report, so the
 * counters are final when printed. Teardown also serves as the destructor's work and follows a
 * fixed order: cancel, close the queue, join, then stop the clients. The local-sync calls are
 * separate requests to the daemon over HTTP.
 */
#include "drive/cli/upload/uploader.hpp"

#include <future>
#include <iostream>
#include <limits>

#include <fmt/format.h>

#include "drive/cli/upload/walk_state.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/httpclient/httpclient.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/upload/uploader.hpp"
#include "drive/filesync_daemon/util/config.hpp"

namespace zx::cli::upload {

namespace {

constexpr std::chrono::seconds kDaemonDial{30};
constexpr std::chrono::seconds kDaemonExchange{30};

// The dial limit and the limit on the exchange are set separately: the overall limit is passed as
// zero and the 30 seconds go into connectionDeadline.
httpclient::ClientSettings daemonLimits() {
  auto s = httpclient::DialAndOverallLimits(kDaemonDial, std::chrono::milliseconds(0));
  s.connectionDeadline = kDaemonExchange;
  return s;
}

}  // namespace

// With a cap of 4, a request for 10 gives 4, 3 stays 3 and 0 becomes 1. A cap of 0 also ends as 1,
// so a session has at least one worker. The comparison is made in 64 bits, before narrowing.
unsigned numConns(unsigned numWorkers, std::int64_t maxWorkersCli) {
  const auto cap = static_cast<std::uint64_t>(maxWorkersCli);
  std::uint64_t n = numWorkers > cap ? cap : numWorkers;
  return n == 0 ? 1u : static_cast<unsigned>(n);
}

Result<std::unique_ptr<Uploader>> NewUploader(Cancellable cancelCtx, const util::ConfigI& config, std::string userID,
                                              std::shared_ptr<const collection::CollectionI> coll, unsigned numWorkers,
                                              std::shared_ptr<csclient::CSClientI> ws, NewWSFunc newWSFunc,
                                              Clock::duration pollTime) {
  auto uploadConfig = zx::upload::GetUploadConfig(config.ModuleConfigMap());
  if (!uploadConfig) return fail(uploadConfig.error());
  Uploader::Settings s;
  s.stopper = std::move(cancelCtx);
  // Just the address is kept, so the configuration must outlive the uploader; localSyncOff still
  // reads it later.
  s.config = &config;
  s.userID = std::move(userID);
  s.ws = std::move(ws);
  s.targetColl = std::move(coll);
  s.workers = numConns(numWorkers, uploadConfig->MaxWorkersCli);
  s.pollTime = pollTime;
  s.maxRetryCount = uploadConfig->MaxRetryCounts;
  s.newWSFunc = std::move(newWSFunc);
  return std::make_unique<Uploader>(std::move(s));
}

// s_ is declared first, so the other members can be sized from it. jobs_ gets the largest possible
// capacity so that the walk need not wait for the workers. With 4 workers, ready_ and wsConns_
// hold 4 each.
Uploader::Uploader(Settings settings)
    : s_(std::move(settings)),
      httpClient_(std::make_unique<httpclient::HTTPClient>(daemonLimits())),
      jobs_(std::numeric_limits<std::size_t>::max()),
      ready_(s_.workers == 0 ? 100 : s_.workers),
      wsConns_(std::max(1u, s_.workers)) {}

Uploader::~Uploader() { Teardown(); }

void Uploader::print(std::string_view text) {
  // Workers and the walk both print, and the lock keeps their lines whole. The output function
  // runs under it, so it must not lead back into print.
  std::lock_guard lock(outMu_);
  if (out_) {
    out_(text);
    return;
  }
  std::cout << text << std::flush;
}

Status Uploader::Execute(const std::string& sessionID, const std::vector<std::string>& sources, const ID& parentID,
                         bool enableLocalSync, bool skipverify) {
  std::atomic<bool> doneWalkTree{false};
  std::promise<void> dispatcherEnded;
  auto ended = dispatcherEnded.get_future();
  // The task holds references to locals of Execute. That works because Execute waits for `ended`
  // and joins the tasks before it returns.
  const bool started = tasks_.Spawn("upload-queue", [&] {
    runJobQueue(doneWalkTree);
    dispatcherEnded.set_value();
  });
  // If the task could not be started, nobody else would fulfil the promise and the wait below
  // would never end.
  if (!started) dispatcherEnded.set_value();

  const cmdContext cmd{enableLocalSync, skipverify, sessionID};
  auto log = logging::UserField(s_.userID);
  Status result;
  for (const auto& source : sources) {
    // A snapshot to tell two cases apart after PushNode fails: if the number has grown, the walk
    // already counted the failure, and adding it again would count it twice.
    const std::uint64_t counted = walkFailures_;
    auto pushed = PushNode(source, parentID, true, cmd);
    if (pushed) continue;
    log.WithField("err", pushed.error()).WithField("source", source).WithField("id", sessionID)
        .Error("failed to push node");
    // A source that failed as a whole counts, so that the summary agrees with the outcome.
    if (walkFailures_ == counted) {
      summary_.addSourceFailure();
      failures_.add(fmt::format("{}: {}", source, pushed.error().message()));
    }
    // An earlier source's failure is not hidden by later successes.
    if (result) result = pushed;
  }
  // The flag is set before the empty job is sent, so the dispatcher sees the finished walk when it
  // wakes. Without the wake-up it could sit out a whole pollTime.
  doneWalkTree.store(true);
  walkEnded_.store(true);
  jobs_.try_send(nullptr);
  ended.wait();
  // The dispatcher ends only with the session, so the workers and retries end promptly; the
  // files they leave failed or empty belong in this report.
  tasks_.Join();

  // Files still queued or waiting for a retry when the session ended were not uploaded.
  if (auto unfinished = summary_.failUnfinished()) {
    log.WithField("id", sessionID).WithField("files", unfinished).Warn("files left unfinished by the session's end");
    // One line stands for many files here, so their number is passed along to keep the failure
    // count right.
    failures_.add(fmt::format("{} queued files were not uploaded before the session ended", unfinished), unfinished);
  }
  {
    // print takes outMu_ while emptyMu_ is held; code that holds outMu_ must therefore not ask for
    // emptyMu_.
    std::lock_guard lock(emptyMu_);
    for (const auto& path : leftEmpty_)
      print(fmt::format("\n*** {} was not uploaded whole: its entry on the server is empty\n", path));
  }
  const std::string stats = summary_.String();
  print(fmt::format("\n*** {}\n", stats));
  log.WithField("id", sessionID).Info(stats);
  return result;
}

// Runs once, so the destructor may follow an explicit call. Cancelling and closing jobs_ lets
// waiting tasks end. wsConns_ is closed after the join because workers hand their clients back to
// it, and clients are stopped last because running tasks use them.
void Uploader::Teardown() {
  std::call_once(torn_, [this] {
    s_.stopper.cancel();
    jobs_.close();
    tasks_.Join();
    wsConns_.close();
    stopAllClients();
    if (s_.ws) s_.ws->Stop();
  });
}

// Any HTTP answer, a 404 included, is returned as an answer with its status. Only a failed
// exchange fills errs, and status then stays 0.
localSyncAnswer Uploader::localSyncOff(const collection::CollectionI& activeColl, const ID& dirID) {
  const std::string url = fmt::format("http://{}/local/sync/stop", s_.config->DaemonAddress());
  httpclient::Request req;
  req.method = "PUT";
  req.url = url;
  req.formFields = {{"collid", activeColl.GetID().URLEncode()}, {"dirid", dirID.URLEncode()}, {"uid", s_.userID}};
  localSyncAnswer answer;
  auto res = httpClient_->Do(req);
  if (!res) {
    answer.errs.push_back(res.error());
    return answer;
  }
  answer.status = res->status;
  answer.statusText = res->statusText;
  answer.body = std::move(res->body);
  return answer;
}

Status Uploader::disableLocalSync(const collection::CollectionI& activeColl, const ID& dirID,
                                  const std::vector<std::pair<std::string, std::string>>& logFields) {
  auto log = logging::UserField(s_.userID);
  for (const auto& [k, v] : logFields) log = log.WithField(k, v);
  auto answer = localSyncOff(activeColl, dirID);
  // Transport failures are checked first, since status means nothing without an exchange. All of
  // them are logged in one field, but the caller gets the first.
  if (!answer.errs.empty()) {
    std::string errs;
    for (const auto& e : answer.errs) errs += (errs.empty() ? "" : "; ") + e.message();
    log.WithField("errs", errs).Error("failed to disable local sync for");
    return fail(answer.errs.front());
  }
  if (answer.status != 200) {
    log.WithField("respStatus", answer.statusText).Error("failed to disable local sync for");
    // The status line becomes the error's text, for example "404 Not Found".
    return fail(answer.statusText);
  }
  return {};
}

}  // namespace zx::cli::upload
