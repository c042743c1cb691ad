#include "provider/drive_interface/callback/debouncer.hpp"

#include <fmt/format.h>

#include "common/duration.hpp"
#include "common/hex.hpp"
#include "common/uuid.hpp"

namespace zx::skyfold::callback {

callbackDebouncer::callbackDebouncer(zx::Context ctx_, std::chrono::milliseconds interval_,
                                     zx::Channel<cldapi::RequestContext>& toDebouncer_,
                                     zx::Channel<std::vector<cldapi::RequestContext>>& outGoingEvent_,
                                     std::string logPrefix_, zx::log::Entry logEntry_)
    : ctx(std::move(ctx_)),
      ticker(ctx.clock().now() + interval_),
      toDebouncer(toDebouncer_),
      outGoingEvent(outGoingEvent_),
      interval(interval_),
      logPrefix(std::move(logPrefix_)),
      logEntry(std::move(logEntry_)) {}

void callbackDebouncer::debounceEvent() {
  logEntry.WithField("interval", zx::duration::format(interval)).Trace(logPrefix + "starting callback debouncer");
  for (;;) {
    auto [untilTick, stopWait] = zx::with_deadline(ctx, ticker);
    auto got = toDebouncer.receive(untilTick);
    stopWait();
    if (got) {
      // Any length of version is logged as it came: a version of the wrong length must not stop
      // the debouncer of a whole user.
      logEntry.WithField("fullPath", got->FullPath)
          .WithField("trace", got->Trace)
          .WithField("entry", zx::uuid::format(got->EntryInfo.Info.EntryUUID))
          .WithField("version", zx::hex::encode(got->EntryInfo.Info.Version))
          .Trace(logPrefix + "received event");
      std::string path = got->FullPath;
      eventCache.insert_or_assign(std::move(path), std::move(*got));
      ticker = ctx.clock().now() + interval;
      ++received_;
      continue;
    }
    if (got.error().is(zx::kErrChannelClosed)) {
      logEntry.Warn(logPrefix + "input channel closed");
      return;
    }
    if (ctx.done()) {
      auto e = logEntry;
      if (auto cause = ctx.cause()) e = e.WithField("reason", cause->message());
      e.Info(logPrefix + "context cancelled, stopping debouncer");
      return;
    }
    if (!eventCache.empty()) flushEvents();
    ticker = ctx.clock().now() + interval;
    eventCache.clear();
  }
}

void callbackDebouncer::flushEvents() {
  std::vector<cldapi::RequestContext> batch;
  batch.reserve(eventCache.size());
  for (auto& [path, request] : eventCache) batch.push_back(std::move(request));
  if (!outGoingEvent.send(std::move(batch), ctx)) return;
  logEntry.Trace(logPrefix + "event sent to outgoing channel");
}

}  // namespace zx::skyfold::callback
