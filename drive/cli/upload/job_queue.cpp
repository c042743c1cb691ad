// The dispatcher and its workers: jobs are handed to at most `workers` workers at once, each
// attempt runs with a client from the session's pool, and a failed attempt comes back after its
// job's back-off until it has run maxRetryCount times.

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "drive/cli/upload/uploader.hpp"
#include "drive/cli/upload/walk_state.hpp"
#include "drive/filesync_daemon/csclient/client.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "proto/collections.pb.h"

namespace zx::cli::upload {

namespace {

// Dials of one worker's turn before it gives the turn up.
constexpr std::int64_t kMaxDials = 5;

}  // namespace

void Uploader::runJobQueue(const std::atomic<bool>& doneWalkTree) {
  const Context& ctx = s_.stopper.ctx;
  auto log = logging::UserField(s_.userID);
  const unsigned slots = s_.workers == 0 ? 100 : s_.workers;
  // A helper runs a worker's tasks on a thread of its own, in the order given; a worker whose
  // helper could not start does that work itself.
  auto startHelper = [this](const char* name) {
    auto inbox = std::make_shared<Channel<std::function<void()>>>(0);
    if (!tasks_.Spawn(name, [inbox] {
          while (auto task = inbox->receive()) (*task)();
        }))
      inbox->close();
    return inbox;
  };
  auto asideOn = [](const std::shared_ptr<Channel<std::function<void()>>>& inbox) -> csclient::RunAside {
    return [inbox](std::function<void()> task) { return static_cast<bool>(inbox->send(std::move(task))); };
  };
  for (unsigned i = 0; i < slots; ++i) {
    // Each worker has a helper that makes its next file ready, or signs a file's next request,
    // while the worker waits for the answer to the one before; and a signer that signs the
    // create of the file made ready beside its block.
    auto helperInbox = startHelper("upload-helper");
    auto signerInbox = startHelper("upload-signer");
    const bool started = tasks_.Spawn("upload-worker", [this, ctx, helperInbox, signerInbox, asideOn] {
      const csclient::RunAside aside = asideOn(helperInbox);
      const csclient::RunAside beside = asideOn(signerInbox);
      std::shared_ptr<job> next;
      while (!ctx.done()) {
        std::shared_ptr<job> j = std::move(next);
        if (!j) {
          auto taken = ready_.receive(ctx);
          if (!taken) break;
          j = std::move(*taken);
        }
        workerStep(std::move(j), aside, beside, next);
      }
      helperInbox->close();
      signerInbox->close();
    });
    if (!started) {
      helperInbox->close();
      signerInbox->close();
    }
  }

  while (!ctx.done()) {
    if (doneWalkTree.load() && summary_.Finished()) {
      s_.stopper.cancel();
      continue;
    }
    auto turn = with_timeout(ctx, s_.pollTime);
    auto next = jobs_.receive(turn.ctx);
    turn.cancel();
    if (!next) {
      if (!next.error().is(kErrDeadlineExceeded) && !next.error().is(kErrCanceled))
        log.WithField("error", next.error()).Warn("failed to pop the next upload file item");
      if (next.error().is(kErrChannelClosed)) break;
      continue;
    }
    if (!*next) continue;  // only a wake-up
    if (!ready_.send(std::move(*next), ctx)) break;
  }

  log.WithField("numConns", static_cast<std::uint64_t>(wsConns_.size()))
      .Info("job queue stopped, cleaning all ws connections ...");
  while (auto idle = wsConns_.try_receive()) (*idle)->Stop();
}

Result<std::shared_ptr<csclient::CSClientI>> Uploader::takeClient() {
  const Context& ctx = s_.stopper.ctx;
  auto log = logging::UserField(s_.userID);
  // A client is made only when none is idle and fewer than `workers` exist.
  std::int32_t made = numWSCreated_.load();
  while (wsConns_.size() == 0 && made < static_cast<std::int32_t>(s_.workers)) {
    if (!numWSCreated_.compare_exchange_weak(made, made + 1)) continue;
    util::Backoff wait(std::chrono::seconds(1), std::chrono::seconds(60));
    while (true) {
      auto c = s_.newWSFunc();
      if (!c && wait.SleepCount() + 1 >= kMaxDials) {
        // No connection to be had: the job's own retries decide what comes next, and a worker
        // with no client at all must not wait for one that will never be returned.
        numWSCreated_.fetch_sub(1);
        if (numWSCreated_.load() == 0) return fail(c.error().wrap("connect to the collection server"));
        break;
      }
      if (c) {
        {
          std::lock_guard lock(madeMu_);
          made_.push_back(*c);
        }
        if (!wsConns_.try_send(*c)) {
          numWSCreated_.fetch_sub(1);
          (*c)->Stop();
        }
        break;
      }
      log.WithField("error", c.error()).Warn("");
      if (!wait.NextSleep(ctx)) {
        numWSCreated_.fetch_sub(1);
        break;
      }
    }
    break;
  }
  return wsConns_.receive(ctx);
}

void Uploader::returnClient(std::shared_ptr<csclient::CSClientI> c) {
  if (wsConns_.try_send(c)) return;
  numWSCreated_.fetch_sub(1);
  c->Stop();
}

void Uploader::workerStep(std::shared_ptr<job> j, const csclient::RunAside& aside, const csclient::RunAside& beside,
                          std::shared_ptr<job>& next) {
  auto log = logging::UserField(s_.userID);
  auto c = takeClient();
  if (!c) {
    log.WithField("error", c.error()).Warn("failed to get a ws from its queue");
    spawnRequeue(std::move(j));
    return;
  }
  // A job already waiting is taken now and made ready on the helper while this one is on the
  // wire; it is sent only once this one has ended. The hand-over waits while the helper still
  // makes this job ready.
  if (auto waiting = ready_.try_receive()) {
    next = std::move(*waiting);
    auto made = std::make_shared<std::promise<Result<std::shared_ptr<preparedFile>>>>();
    next->ahead = made->get_future();
    if (!aside([made, ahead = next, client = *c, beside] { made->set_value(ahead->prepare(*client, beside)); }))
      next->ahead = {};
  }
  const int now = running_.fetch_add(1) + 1;
  for (int most = mostRunning_.load(); now > most && !mostRunning_.compare_exchange_weak(most, now);) {
  }
  auto attempt = j->run(**c, aside, *j);
  running_.fetch_sub(1);
  if (attempt) {
    jobs_.try_send(nullptr);
  } else {
    log.WithField("err", attempt.error()).WithField("fpath", j->fpath).Warn("failed to upload a file, retrying ...");
    j->lastError = attempt.error().message();
    spawnRequeue(j);
  }
  returnClient(std::move(*c));
}

void Uploader::spawnRequeue(std::shared_ptr<job> j) {
  // Once the session's end is joining the tasks, the retry runs here: the session has ended, so
  // it only records the job as failed, which the session's report must include.
  if (!tasks_.Spawn("upload-requeue", [this, j] { requeue(j); })) requeue(std::move(j));
}

void Uploader::requeue(std::shared_ptr<job> j) {
  if (j->retryTime.SleepCount() >= s_.maxRetryCount - 1) {
    logging::UserField(s_.userID).WithField("fpath", j->fpath).Warn("[FAILED-UPLOAD]: max retries reached");
    summary_.addFailure(::collection::FILE);
    failures_.add(fmt::format("{}: {}", j->fpath, j->lastError));
    jobFailed(*j);
    jobs_.try_send(nullptr);
    return;
  }
  // A session that ends meanwhile drops the job: nothing waits for it any more, and the
  // session's end counts it as a failure.
  if (!j->retryTime.NextSleep(s_.stopper.ctx)) {
    jobFailed(*j);
    return;
  }
  if (!jobs_.send(j)) {
    summary_.addFailure(::collection::FILE);
    failures_.add(fmt::format("{}: {}", j->fpath, j->lastError));
    jobFailed(*j);
    jobs_.try_send(nullptr);
  }
}

void Uploader::jobFailed(const job& j) {
  if (!j.created) return;
  logging::UserField(s_.userID).WithField("fpath", j.fpath).Warn("[FAILED-UPLOAD]: an empty entry is left on the server");
  std::lock_guard lock(emptyMu_);
  leftEmpty_.push_back(j.fpath);
}

void Uploader::stopAllClients() {
  std::vector<std::shared_ptr<csclient::CSClientI>> all;
  {
    std::lock_guard lock(madeMu_);
    all.swap(made_);
  }
  for (auto& c : all) c->Stop();
}

}  // namespace zx::cli::upload
