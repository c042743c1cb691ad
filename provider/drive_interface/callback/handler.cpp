/*
 * Funnels a user's nine callback channels into one inbox and dispatches each request from a single
 * loop. A reader thread per channel forwards into the inbox, the loop picks the handler by the
 * request's type, and the work runs in pool tasks or behind the serve functions, so the loop
 * itself does not wait for a fetch. Shutdown has a fixed order: the readers stop first, then the
 * pool drains, then the long-lived workers are joined.
 */
#include "provider/drive_interface/callback/handler.hpp"

#include <fmt/format.h>

#include "common/task_group.hpp"
#include "provider/cldapi/callback_context.hpp"
#include "provider/drive_interface/callback/answers.hpp"
#include "provider/drive_interface/callback/population.hpp"

namespace zx::skyfold::callback {

namespace {

// A channel that reported itself closed, with its line.
struct channelClosed {
  // A view, so it must refer to text that outlives the inbox; the callers below pass string
  // literals.
  std::string_view line;
};

using inboxItem =
    std::variant<cldapi::FetchPlaceholderRequest, cldapi::FetchDataRequest, cldapi::CancelFetchDataRequest,
                 cldapi::NotifyDeleteRequest, cldapi::NotifyRenameOrMoveRequest, cldapi::RenameOrMoveCompletionRequest,
                 cldapi::NotifyCloseCompletionRequest, cldapi::NotifyOpenCompletionRequest,
                 cldapi::NotifyDeleteCompletion, channelClosed>;

constexpr std::string_view kTag = "[CALLBACK_HANDLER]";

// Forwards one channel into the inbox until the channel closes or `ctx` ends.
template <class R>
void forward(zx::Channel<R>& from, zx::Channel<inboxItem>& inbox, const zx::Context& ctx, std::string_view closedLine) {
  // Ends in one of three ways: the source channel closes, which is reported to the loop; the
  // context ends, which is silent; or the inbox no longer accepts items.
  for (;;) {
    auto got = from.receive(ctx);
    if (!got) {
      if (got.error().is(zx::kErrChannelClosed)) (void)inbox.send(channelClosed{closedLine}, ctx);
      return;
    }
    if (!inbox.send(std::move(*got), ctx)) return;
  }
}

// Windows waits on a fetch: a fault while serving it still answers it, and ends no thread.
void serveFetchDataGuarded(callbackRun& run, UserContext& userContext, const cldapi::FetchDataRequest& r) {
  try {
    run.services.serveFetchDataCallback(r, userContext);
  } catch (const std::exception& e) {
    userContext.LogEntry.WithField("fullPath", r.FullPath)
        .WithField("error", e.what())
        .Error(fmt::format("{}fault while serving fetch data", kTag));
    // The failure answer covers exactly the range the platform required, taken from the request
    // itself.
    answerFetchData(r.CbKeys, r.RequiredFileOffset, r.RequiredLength, STATUS_CLOUD_FILE_UNSUCCESSFUL);
  }
}

// Merges the lambdas below into one visitor. std::visit needs a match for each alternative of the
// inbox item, so a new request type without a lambda fails to compile.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

}  // namespace

void RunCallbackHandler(UserContext& userContext, zx::Channel<std::monostate>& ready,
                        const std::vector<runCallbackHandlerOption>& options) {
  runCallbackHandlerConfig config;
  // Options are applied in order, so a later one overrides an earlier one.
  for (const auto& option : options) option(config);
  // Tasks, workers and serve functions refer to this object, so it has to stay alive until both
  // the pool and the workers have ended.
  callbackRun run{.services = std::move(config.services), .materializer = std::move(config.materializer)};

  zx::TaskGroup workers;
  workers.Spawn("fetchOutOfBand", [&userContext, &run] { fetchOutOfBandJobHandler(userContext, *run.materializer); });
  for (std::size_t i = 0; i < run.services.workers.size(); ++i) {
    workers.Spawn(fmt::format("cbworker{}", i), [&userContext, worker = run.services.workers[i]] {
      worker(userContext);
    });
  }

  // zx::Channel has no select: one reader per channel forwards into one inbox, and the readers
  // stop with the loop.
  auto [loopCtx, stopReaders] = zx::with_cancel(userContext.Ctx);
  zx::Channel<inboxItem> inbox(cldapi::cbChanBufferSize);
  zx::TaskGroup readers;
  auto& cb = *userContext.CbContext;
  auto reader = [&](auto& chan, std::string_view name, std::string_view closedLine) {
    // The channel and the inbox are captured by reference, so the readers must be joined before
    // this function returns; the context and the closing text are copied.
    readers.Spawn(std::string(name), [&chan, &inbox, ctx = loopCtx, closedLine] { forward(chan, inbox, ctx, closedLine); });
  };
  reader(cb.FetchPlaceholderChan, "cbFetchPh", "fetch placeholder request channel closed");
  reader(cb.FetchDataChan, "cbFetchData", "fetch data request channel closed");
  reader(cb.CancelFetchDataChan, "cbCancelFetch", "cancel fetch data request channel closed");
  reader(cb.DeleteRequestChan, "cbDelete", "delete request channel closed");
  reader(cb.NotifyRenameOrMoveChan, "cbRename", "rename or move request channel closed");
  reader(cb.RenameOrMoveCompletionChan, "cbRenameDone", "rename or move completion request channel closed");
  reader(cb.NotifyCloseCompletionChan, "cbClose", "close completion request channel closed");
  reader(cb.NotifyOpenCompletionChan, "cbOpen", "open completion request channel closed");
  reader(cb.NotifyDeleteCompletionChan, "cbDeleteDone", "delete completion request channel closed");

  const auto log = userContext.LogEntry;
  // Closing is the signal; no value is sent. The readers are already spawned by now, so a request
  // posted after it finds them in place.
  ready.close();
  for (;;) {
    auto item = inbox.receive(userContext.Ctx);
    if (!item) {
      auto cause = userContext.Ctx.cause();
      log.WithField("reason", cause ? cause->message() : std::string()).Info(fmt::format("{}ctx cancelled", kTag));
      break;
    }
    // One closed channel ends the loop for all nine, even while the user's context is still
    // running.
    if (auto* closed = std::get_if<channelClosed>(&*item)) {
      log.Info(fmt::format("{}{}", kTag, closed->line));
      break;
    }
    std::visit(overloaded{
                   [&](cldapi::FetchPlaceholderRequest& r) { serveFetchPlaceholder(run, userContext, std::move(r)); },
                   [&](cldapi::FetchDataRequest& r) {
                     // The request is moved into the task because `item` is replaced on the next
                     // turn of the loop, long before a fetch may finish.
                     run.pool.post([&run, &userContext, r = std::move(r)] { serveFetchDataGuarded(run, userContext, r); });
                   },
                   [&](cldapi::CancelFetchDataRequest& r) {
                     run.pool.post([&run, &userContext, r = std::move(r)] {
                       run.services.ServeCancelFetchDataCallback(r, userContext);
                     });
                   },
                   [&](cldapi::NotifyDeleteRequest& r) { serveNotifyDelete(run, userContext, std::move(r)); },
                   [&](cldapi::NotifyRenameOrMoveRequest& r) {
                     serveNotifyRenameOrMove(run, userContext, std::move(r));
                   },
                   [&](cldapi::RenameOrMoveCompletionRequest& r) {
                     serveRenameOrMoveCompletion(run, userContext, std::move(r));
                   },
                   [&](cldapi::NotifyCloseCompletionRequest& r) {
                     serveNotifyCloseCompletion(run, userContext, std::move(r));
                   },
                   [&](cldapi::NotifyOpenCompletionRequest& r) {
                     serveNotifyOpenCompletion(run, userContext, std::move(r));
                   },
                   [&](cldapi::NotifyDeleteCompletion& r) {
                     run.pool.post([r = std::move(r)] { serveNotifyDeleteCompletion(r); });
                   },
                   [](channelClosed&) {},
               },
               *item);
  }
  // Needed when a closed channel ended the loop: the other eight readers would otherwise keep
  // waiting, since the user's context has not ended.
  stopReaders();
  readers.Join();
  // Requests already started run to their end (the pool's stop waits for them); the workers end
  // with the user's context.
  run.pool.stop();
  workers.Join();
}

}  // namespace zx::skyfold::callback
