/*
 * Answers a platform request to list a folder while letting one foreground request per folder do
 * the work. The request that moves the folder's state to in-progress claims the folder's
 * foreground slot and runs executeFetchFlow; a request that cannot do so acks a finished listing,
 * waits for the out-of-band job, or fetches by itself. The record of each request carries shared
 * atomic flags along these paths, so that the empty ack is sent by one claimant only.
 * handleFetchCallbackError turns an error into a notice to the platform, where one is still due,
 * and into the folder's final state.
 */
#include <fmt/format.h>

#include "common/winpath.hpp"
#include "provider/cldapi/check.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/population.hpp"

namespace zx::skyfold::callback {

namespace {

using usercontext::TransferState;

std::string stateName(TransferState s) { return std::string(usercontext::String(s)); }

// The record's context is a child of the user's: ending the user's context ends the fetch, while
// cancelling the record leaves the user's other work running.
OnGoingForegroundFetch newOnGoingForegroundFetch(UserContext& userContext, const cldapi::RequestContext& rc) {
  auto child = zx::with_cancel(userContext.Ctx);
  OnGoingForegroundFetch record;
  record.Ctx = child.ctx;
  record.CancelCauseFunc = child.cancel;
  record.RequestID = ensureRequestID(rc.RequestID);
  record.CbKeys = rc.CbKeys;
  record.ImagePath = rc.ProcessInfo.ImagePath;
  // The flags sit behind shared pointers so that every copy of the record, registered or returned,
  // sees the same values.
  record.ForegroundAckClaimed = std::make_shared<std::atomic<bool>>(false);
  record.HasHandedOffToBackground = std::make_shared<std::atomic<bool>>(false);
  record.HasCreatedOutOfBand = std::make_shared<std::atomic<bool>>(false);
  return record;
}

// Registers the request as the folder's running foreground fetch, or fails with
// errForegroundSlotTaken when another one holds the path. On success the caller owns the slot and
// has to pair it with a releaseSlot guard, otherwise later requests for the same path keep being
// refused.
zx::Result<OnGoingForegroundFetch> claimForegroundSlot(UserContext& userContext, const cldapi::RequestContext& rc,
                                                       std::string_view logPrefix, const zx::log::Entry& logEntry) {
  OnGoingForegroundFetch record = newOnGoingForegroundFetch(userContext, rc);
  // The store doubles as the check: a returned record belongs to the request that already holds
  // the path, so there is no gap between looking and registering.
  auto existing = userContext.StoreOnGoingForegroundFetch(rc.FullPath, record);
  if (!existing) return record;
  const zx::Error err(errForegroundSlotTaken);
  // The refused request's child context is ended here with the conflict as its cause, because no
  // releaseSlot guard will exist to do it.
  record.CancelCauseFunc(err);
  logEntry.WithField("existingCbKeys", fmt::format("{}", existing->CbKeys.RequestKey))
      .WithField("newCbKeys", fmt::format("{}", record.CbKeys.RequestKey))
      .WithField("existingRequestID", existing->RequestID)
      .WithField("newRequestID", record.RequestID)
      .WithField("existingImagePath", existing->ImagePath)
      .WithField("newImagePath", record.ImagePath)
      .Error(std::string(logPrefix) + std::string(errForegroundSlotTaken.text));
  return zx::fail(err);
}

// Ends a claimed slot: its context first, then its registration; a counted flow also gives
// back its count, which wakes the background jobs when it reaches zero.
struct releaseSlot {
  UserContext& userContext;
  // Held by reference, so the claimed record must be declared before the guard; locals are
  // destroyed in reverse order and the destructor still reads the record.
  const OnGoingForegroundFetch& record;
  std::string path;
  bool counted = false;
  // Runs after the return value has been built, so a result made by `failed` has read the ack flag
  // while the slot was still held.
  ~releaseSlot() {
    record.CancelCauseFunc(zx::Error(zx::kErrCanceled));
    userContext.OnGoingForegroundFetchMap->Delete(path);
    if (counted) userContext.ForegroundFetchPlaceholderCond->Pop();
  }
};

// Pairs the error with the ack flag as it stands at this moment. Passed on as foregroundAcked,
// true keeps the platform from being told of a failure for a request that already has an answer.
fetchCallbackResult failed(const OnGoingForegroundFetch& record, zx::Error err) {
  return {record.ForegroundAckClaimed->load(), zx::fail(std::move(err))};
}

// Covers the gap where the folder was in progress when the request arrived but no out-of-band job
// could be found. The state is read again, since the job may have finished in between: a finished
// folder gets an empty ack, and any other recorded state makes this request run the fetch itself,
// under the slot its caller has claimed.
zx::Status handleInProgressButNotInAnyTracker(const OnGoingForegroundFetch& record,
                                              const cldapi::EntryInfoRequest& entryInfo, const std::string& folderPath,
                                              UserContext& userContext, const std::string& trace,
                                              std::string_view logPrefix, const zx::log::Entry& logEntry,
                                              MaterializerI& materializer) {
  const std::string prefix(logPrefix);
  auto state = userContext.GetDirState(folderPath);
  if (!state.changed) return zx::fail("invariant broke: dirState not found");
  if (state.state == TransferState::TransferDone) {
    logEntry.Info(prefix + "out-of-band job already completed");
    logEntry.WithField("CbKeys", fmt::format("{}", record.CbKeys.RequestKey))
        .WithField("ImagePath", record.ImagePath)
        .Info(prefix + "already in-progress");
    // A failed ack is only logged here, and the request still counts as handled, because the
    // folder's listing is complete.
    if (auto acked = ackEmptyIfHasNotResponded(record, logEntry, materializer); !acked) {
      logEntry.WithError(acked.error()).Warn(prefix + "best-effort ack on TransferDone failed");
    }
    return {};
  }
  logEntry.Warn(prefix + "cannot put in-progress, but not in foreground/background tracker; retry fetch");
  return executeFetchFlow(record.Ctx, entryInfo, folderPath, userContext, record.RequestID, trace, logPrefix, logEntry,
                          materializer);
}

// Serves a request that found the folder already in progress or done. It holds the foreground slot
// for its whole run, including the wait, but is not counted in ForegroundFetchPlaceholderCond, so
// the guard is built without `counted` and does no Pop.
fetchCallbackResult handleFetchCallbackWhenCannotSetInProgress(TransferState dirState,
                                                              const cldapi::RequestContext& rc,
                                                              UserContext& userContext, const std::string& trace,
                                                              std::string_view logPrefix,
                                                              const zx::log::Entry& logEntryIn,
                                                              MaterializerI& materializer) {
  const std::string prefix(logPrefix);
  const auto logEntry = logEntryIn.WithField("dirState", stateName(dirState));
  const std::string& folderPath = rc.FullPath;
  // Other states should have allowed the move to in-progress, so they are reported as an error
  // before a slot is claimed.
  if (dirState != TransferState::TransferInProgress && dirState != TransferState::TransferDone) {
    return {false, zx::fail(fmt::format("unexpected dirState {} for cannot set in-progress", stateName(dirState)))};
  }
  auto claimed = claimForegroundSlot(userContext, rc, logPrefix, logEntry);
  if (!claimed) return {false, zx::fail(claimed.error())};
  const OnGoingForegroundFetch& record = *claimed;
  releaseSlot release{userContext, record, folderPath};

  if (dirState == TransferState::TransferDone) {
    logEntry.Warn(prefix + "already TransferDone; acking empty");
    if (auto acked = ackEmptyIfHasNotResponded(record, logEntry, materializer); !acked) {
      logEntry.WithError(acked.error()).Warn(prefix + "best-effort ack on TransferDone failed");
    }
    return {false, {}};
  }

  // The lookup comes after the slot is claimed. Finding no job does not prove that the folder is
  // unfinished, which is why the helper reads the state again.
  auto job = userContext.GetFetchOutOfBandJob(folderPath);
  if (!job) {
    auto handled = handleInProgressButNotInAnyTracker(record, rc.EntryInfo, folderPath, userContext, trace, logPrefix,
                                                      logEntry, materializer);
    if (!handled) return failed(record, handled.error());
    return {false, {}};
  }

  // The job, the request's own end (the user's context) or the time limit, whichever comes
  // first.
  auto [waitCtx, stopWait] = zx::with_timeout(record.Ctx, kBackgroundJobWait);
  // Completion of the job cancels the wait context, so the single wait below also wakes for the
  // job and not just for cancellation or time-out.
  auto onJobDone = job->Done().on_done([stop = stopWait] { stop(); });
  waitCtx.wait();
  // The job is checked before the reason for waking: if it finished just as the time limit or a
  // cancellation struck, its result is still used. Otherwise an ended record context means
  // cancellation, and what remains is the time-out.
  if (!job->Done().done()) {
    if (record.Ctx.done()) return failed(record, newFetchFlowCancelledError(record.Ctx));
    return failed(record, zx::Error("timeout waiting for background job"));
  }
  logEntry.Info(prefix + "done waiting for background job");
  // Result yields an optional error, so an empty value means that the job succeeded and an empty
  // ack completes the request.
  if (auto jobErr = job->Result(); !jobErr) {
    if (auto acked = ackEmptyIfHasNotResponded(record, logEntry, materializer); !acked) {
      // Unlike the TransferDone path, a failed ack is returned here. The failed send has put the
      // claim back, so the flag reads false unless another claimant took it meanwhile, and a
      // failure notice can still be sent.
      return failed(record, acked.error());
    }
    return {false, {}};
  } else {
    // The state is claimed again for the retry, but the outcome is only logged: the fetch below
    // runs even when the state could not be changed.
    auto retry = userContext.TrySetDirStateInProgress(folderPath);
    if (!retry.changed) logEntry.WithField("dirState", stateName(retry.state)).Warn(prefix + "could not put in-progress");
    logEntry.WithError(*jobErr).Warn(prefix + "background job failed, retry foreground");
  }
  auto flowed = executeFetchFlow(record.Ctx, rc.EntryInfo, folderPath, userContext, record.RequestID, trace, logPrefix,
                                 logEntry, materializer);
  if (!flowed) return failed(record, flowed.error());
  return {false, {}};
}

}  // namespace

// Recognises a platform cancellation by its code or, for an error that carries it only as text, by
// the platform's message.
bool isCloudOperationCanceled(const zx::Error& err) {
  if (cldapi::HasPlatformCode(err, kCloudRequestCanceled)) return true;
  const std::string text = cldapi::PlatformMessage(kCloudRequestCanceled);
  // The emptiness test matters because searching for an empty string succeeds at position 0, which
  // would turn every error into a cancellation.
  return !text.empty() && err.message().find(text) != std::string::npos;
}

fetchCallbackResult handleFetchCallback(const cldapi::RequestContext& rc, UserContext& userContext,
                                        const std::string& trace, std::string_view logPrefix,
                                        const zx::log::Entry& logEntry, MaterializerI& materializer) {
  const std::string prefix(logPrefix);
  const std::string& folderPath = rc.FullPath;
  // A request on the sync root is merely logged and then served like any other folder.
  if (zx::winpath::equal(folderPath, userContext.UserInfo->SyncRootPath)) {
    logEntry.Warn(prefix + "unexpected fetch placeholder callback on SYNC_ROOT");
  }
  // This transition decides who fetches: a request that does not change the state takes the
  // waiting path instead.
  auto state = userContext.TrySetDirStateInProgress(folderPath);
  if (!state.changed) {
    return handleFetchCallbackWhenCannotSetInProgress(state.state, rc, userContext, trace, logPrefix, logEntry,
                                                      materializer);
  }
  logEntry.WithField("dirState", stateName(state.state)).Info(prefix + "dirState transitioned");
  auto claimed = claimForegroundSlot(userContext, rc, logPrefix, logEntry);
  if (!claimed) return {false, zx::fail(claimed.error())};
  const OnGoingForegroundFetch& record = *claimed;
  // Counted only after the slot is claimed and just before the guard that pops it, so a refused
  // request leaves the count alone and each Add has its Pop.
  userContext.ForegroundFetchPlaceholderCond->Add();
  releaseSlot release{userContext, record, folderPath, true};
  auto flowed = executeFetchFlow(record.Ctx, rc.EntryInfo, folderPath, userContext, record.RequestID, trace, logPrefix,
                                 logEntry, materializer);
  if (!flowed) return failed(record, flowed.error());
  return {false, {}};
}

// Sends an empty successful answer unless the request's ack is already claimed, in which case it
// returns success without sending.
zx::Status ackEmptyIfHasNotResponded(const OnGoingForegroundFetch& record, const zx::log::Entry& logEntry,
                                     MaterializerI& materializer) {
  bool unclaimed = false;
  // The claim is taken before sending, in one atomic step, so two threads cannot both answer the
  // same request.
  if (!record.ForegroundAckClaimed->compare_exchange_strong(unclaimed, true)) {
    logEntry.Debug("[FOREGROUND] ack already claimed");
    return {};
  }
  logEntry.Debug("[FOREGROUND] ack not claimed, acking empty");
  if (auto sent = materializer.TransferPlaceholders(record.CbKeys, {}, 0, 0, STATUS_SUCCESS, logEntry); !sent) {
    // Nothing was delivered, so the claim is given back and a later ack or failure notice is not
    // suppressed.
    record.ForegroundAckClaimed->store(false);
    return zx::fail(sent.error().wrap("ack empty TransferPlaceholders failed"));
  }
  record.HasHandedOffToBackground->store(true);
  return {};
}

// The order of the tests matters: both kinds of cancellation are recognised before foregroundAcked
// is looked at, so a cancelled fetch ends as TransferCanceled with a warning whether or not it was
// acked. Only real failures depend on the ack, which rules out a second answer to the platform.
fetchErrorDecision classifyFetchPlaceholderError(const zx::Error& err, bool foregroundAcked) {
  using L = fetchErrorLogLevel;
  if (err.is(errFetchFlowCancelled)) {
    return {TransferState::TransferCanceled, false, false, L::warning, "foreground fetch cancelled"};
  }
  if (isCloudOperationCanceled(err)) {
    return {TransferState::TransferCanceled, false, false, L::warning, "foreground fetch canceled by platform"};
  }
  if (foregroundAcked) return {TransferState::TransferErrored, false, true, L::error, "failed after foreground handoff"};
  return {TransferState::TransferErrored, true, true, L::error, "failed"};
}

zx::Status handleFetchCallbackError(const zx::Error& errCb, bool foregroundAcked, const std::string& folderPath,
                                    const cldapi::CbKeys& cbKeys, UserContext& userContext,
                                    const zx::log::Entry& logEntryIn, std::string_view logPrefix,
                                    MaterializerI& materializer) {
  const std::string prefix(logPrefix);
  const auto logEntry = logEntryIn.WithField("errCb", errCb.message()).WithField("foregroundAcked", foregroundAcked);
  auto decision = classifyFetchPlaceholderError(errCb, foregroundAcked);
  if (decision.logLevel == fetchErrorLogLevel::error) {
    logEntry.WithError(errCb).Error(prefix + decision.logMessage);
  } else {
    logEntry.Warn(prefix + decision.logMessage);
  }
  if (decision.notifyCallbackFailure) {
    // The notice can itself reveal that the platform dropped the request; the decision is then
    // downgraded to a cancellation, and the caller gets no error.
    auto [outcome, err] = notifyPlatforCallbackFailure(cbKeys, logEntry, materializer);
    logOutcomeOfNotifyCbErr(outcome, err, logEntry, logPrefix);
    if (outcome == outcomeOfNotifyCbErr::selfCancelled) {
      decision.dirState = TransferState::TransferCanceled;
      decision.returnErr = false;
    }
  }
  // A request refused because another request of the folder runs owns nothing of the folder:
  // its state and pin re-trigger stay with the request that runs.
  if (!errCb.is(errForegroundSlotTaken)) {
    userContext.PinnedDirRescaning.Delete(folderPath);
    userContext.DirStateTracker->Store(folderPath, decision.dirState);
  }
  if (decision.returnErr) return zx::fail(errCb);
  return {};
}

// Tries the plain failure status first. If the platform answers that the request was cancelled, a
// second send closes it with the cancelled status, and the outcome is selfCancelled even when that
// send fails, with the error alongside.
std::pair<outcomeOfNotifyCbErr, zx::Status> notifyPlatforCallbackFailure(const cldapi::CbKeys& cbKeys,
                                                                        const zx::log::Entry& logEntry,
                                                                        MaterializerI& materializer) {
  auto sent = materializer.TransferPlaceholders(cbKeys, {}, 0, 0, STATUS_CLOUD_FILE_UNSUCCESSFUL, logEntry);
  if (sent) return {outcomeOfNotifyCbErr::sent, {}};
  if (!isCloudOperationCanceled(sent.error())) {
    return {outcomeOfNotifyCbErr::failed, zx::fail(sent.error().wrap("notify failure TransferPlaceholders failed"))};
  }
  auto cancelled = materializer.TransferPlaceholders(cbKeys, {}, 0, 0, STATUS_CLOUD_FILE_REQUEST_CANCELED, logEntry);
  if (!cancelled) {
    return {outcomeOfNotifyCbErr::selfCancelled,
            zx::fail(cancelled.error().wrap("notify self-cancel TransferPlaceholders failed"))};
  }
  return {outcomeOfNotifyCbErr::selfCancelled, {}};
}

void logOutcomeOfNotifyCbErr(outcomeOfNotifyCbErr result, const zx::Status& err, const zx::log::Entry& logEntry,
                             std::string_view logPrefix) {
  const std::string prefix(logPrefix);
  // A Status that tests true holds no error, so error() is read only in the failing case.
  auto withErr = [&] { return err ? logEntry : logEntry.WithError(err.error()); };
  switch (result) {
    case outcomeOfNotifyCbErr::sent: logEntry.Info(prefix + "sent unsuccessful fetch-placeholder ack"); return;
    case outcomeOfNotifyCbErr::failed: withErr().Error(prefix + "[FAIL_ACK_FAILURE]"); return;
    case outcomeOfNotifyCbErr::selfCancelled:
      logEntry.Warn(prefix + "fetch placeholder callback has been self-canceled");
      if (!err) withErr().Error(prefix + "[FAIL_ACK_FAILURE]");
      return;
  }
  // Each case returns, so this line is reached only by a value outside the three named outcomes.
  withErr().Error(prefix + "[FAIL_ACK_FAILURE]unknown fetch failure ack result");
}

}  // namespace zx::skyfold::callback
