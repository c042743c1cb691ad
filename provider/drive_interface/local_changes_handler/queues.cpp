/*
 * Moves local change events from their sources to handleLocalEventWithRequeue. Watcher batches go
 * through a priority queue and then to the dispatch lanes, while injected events arrive by a
 * channel or a second priority queue and are handled on the thread that drains it. Producers put
 * first and signal afterwards, and a woken drain empties its queue, so one pending signal can
 * stand for many jobs. The end of the user's context stops the loops.
 */
#include <thread>

#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/local_changes_handler/lanes.hpp"
#include "provider/logging/trace.hpp"

namespace zx::skyfold::local_changes_handler {

namespace {

// A refused send is fine: a signal is then already pending, and the drain it wakes pops until the
// queue is empty.
void signal(Channel<std::monostate>& waiting) { (void)waiting.try_send(std::monostate{}); }

// Jobs the drain takes from the queue before it hands them on together.
constexpr std::size_t kHandOnRun = 256;

}  // namespace

// Blocks the calling thread until the user's context ends, since the last drain runs on it.
Status StartLocalChangesHandler(std::shared_ptr<UserContext> userContext,
                                std::shared_ptr<Channel<Batch>> outGoingEvents, LocalChangesFuncs driveHTTPFuncs,
                                log::Entry logEntry, Clock* clock) {
  // Read before the next line moves userContext away.
  Clock& waits = clock != nullptr ? *clock : userContext->Ctx.clock();
  localChangesHandler handler(std::move(userContext), std::move(driveHTTPFuncs), std::move(logEntry), waits);
  // The threads are declared after the handler they use, so their destructors join them before it
  // is destroyed. They hold it by reference and end through the user's context, not through a stop
  // request.
  std::jthread queueing([&] { handler.listenAndQueue(*outGoingEvents); });
  std::jthread injected([&] { handler.drainManualInjectChan(); });
  std::jthread injectedByPriority([&] { handler.drainManualInjectPriorityQueue(); });
  return handler.drainLocalChangesPriorityQueue();
}

void localChangesHandler::listenAndQueue(Channel<Batch>& outGoingEvents) {
  const Context& ctx = userContext_->Ctx;
  for (;;) {
    auto batch = outGoingEvents.receive(ctx);
    // An empty receive has two meanings. If the context is done, both queues are disposed so that
    // later puts are refused. If only the channel closed, the queues stay usable for requeued and
    // injected events.
    if (!batch && ctx.done()) {
      logging::LogReason(ctx, logEntry_, "[LOCAL] exiting listenAndQueue");
      userContext_->LocalChangesPriorityQueue->Dispose();
      userContext_->ManualInjectPriorityQueue->Dispose();
      return;
    }
    if (!batch) {
      logEntry_.Error("[LOCAL] outGoingEvents channel closed");
      return;
    }
    const auto numEvents = batch->size();
    for (auto& job : *batch) {
      // A refused job is logged and the rest of the batch is still tried.
      if (auto put = userContext_->LocalChangesPriorityQueue->Put(std::move(job)); !put)
        logEntry_.WithError(put.error()).Error("[LOCAL] failed to Put event in priority queue");
    }
    signal(userContext_->LocalChangesWaiting);
    logEntry_.WithField("numEvents", numEvents).Trace("[LOCAL] queued local events");
  }
}

Status localChangesHandler::drainLocalChangesPriorityQueue() {
  const Context& ctx = userContext_->Ctx;
  auto& queue = *userContext_->LocalChangesPriorityQueue;
  // Ended when the drain returns: the running jobs finish, those not begun are lost with the queue.
  dispatchLanes lanes(userContext_->UserInfo ? userContext_->UserInfo->SyncRootPath : std::string(),
                      dispatchLanes::DefaultCount(),
                      [this](LocalJob job) { handleLocalEventWithRequeue(std::move(job)); },
                      &userContext_->LocalChangesWaitingInLanes);
  for (;;) {
    if (!userContext_->LocalChangesWaiting.receive(ctx)) {
      logging::LogReason(ctx, logEntry_, "[LOCAL] exiting drainLocalChangesPriorityQueue");
      return {};
    }
    // Taken without waiting: the signal above is the wake-up, and a queue disposed meanwhile
    // simply reads empty. Handed on in runs, in the queue's order.
    for (;;) {
      std::vector<LocalJob> taken;
      // With 600 jobs queued, the runs are 256, 256 and 88, and the next pass finds nothing and
      // goes back to waiting. A job that arrives between runs still takes its place by priority
      // among those not yet taken.
      while (taken.size() < kHandOnRun) {
        auto job = queue.Pop();
        if (!job) break;
        if (logEntry_.Enabled(log::Level::Trace))
          logEntry_.WithField("queueLength", queue.Size()).Trace("[LOCAL_PQ] priority queue getting event");
        taken.push_back(std::move(*job));
      }
      if (taken.empty()) break;
      lanes.Hand(std::move(taken));
    }
  }
}

// Handles events one at a time in the order received, without priorities. One that has to be
// retried goes to LocalChangesPriorityQueue, not back to this channel.
void localChangesHandler::drainManualInjectChan() {
  const Context& ctx = userContext_->Ctx;
  for (;;) {
    auto events = userContext_->ManualInjectChan.receive(ctx);
    if (!events) {
      logging::LogReason(ctx, logEntry_, "[INJECT_CHANNEL] exiting drainManualInjectChan");
      return;
    }
    logEntry_.WithField("numEvents", events->size()).Trace("[INJECT_CHANNEL] ");
    for (auto& event : *events) {
      // Each event gets its own backoff, so its retries start from the initial wait whatever
      // happened to the others.
      handleLocalEventWithRequeue(LocalJob{
          std::move(event), std::make_shared<watcher::Backoff>(watcher::EventJobBackoffInitial,
                                                               watcher::EventJobBackoffMax, clock_)});
    }
  }
}

// Copies the events, so the caller's vector is left as it was.
void QueueManualInjectEvents(UserContext& userContext, const std::vector<watcher::Event>& events,
                             const log::Entry& logEntry) {
  if (events.empty()) return;
  for (const auto& event : events) {
    watcher::ManualInjectJob job{LocalJob{
        event, std::make_shared<watcher::Backoff>(watcher::EventJobBackoffInitial, watcher::EventJobBackoffMax,
                                                  userContext.Ctx.clock())}};
    // Stops at the first refusal, as a disposed queue would refuse the remaining events too.
    if (!userContext.ManualInjectPriorityQueue->Put(std::move(job))) {
      logEntry.Warn("[INJECT_PQ] manual inject priority queue is disposed, stopping enqueuing");
      return;
    }
  }
  signal(userContext.ManualInjectWaiting);
}

void localChangesHandler::drainManualInjectPriorityQueue() {
  const Context& ctx = userContext_->Ctx;
  auto& queue = *userContext_->ManualInjectPriorityQueue;
  for (;;) {
    if (!userContext_->ManualInjectWaiting.receive(ctx)) {
      logging::LogReason(ctx, logEntry_, "[INJECT_PQ] exiting drainManualInjectPriorityQueue");
      return;
    }
    // Empties the queue on each wake-up, because a single signal may cover several calls of
    // QueueManualInjectEvents.
    while (auto job = queue.Pop()) {
      logEntry_.WithField("queueLength", queue.Size()).Trace("[INJECT_PQ] priority queue getting event");
      handleLocalEventWithRequeue(std::move(job->LocalJob));
    }
  }
}

}  // namespace zx::skyfold::local_changes_handler
