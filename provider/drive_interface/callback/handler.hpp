#pragma once

// A user's callback handler: takes the requests that the callback entries post on the user's
// nine channels and serves each in a task of its own. Five notification kinds run behind
// limiters of 1024 jobs each; a request waiting for its turn holds no thread. Fetching data,
// cancelling a fetch and fetching placeholders are never held back.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "common/handler_pool.hpp"
#include "common/limiter.hpp"
#include "common/log/logger.hpp"
#include "provider/cldapi/requests.hpp"
#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::callback {

using usercontext::UserContext;

// A request's work: an error or none.
using handlerFunc = std::function<zx::Status()>;

// The work that the handlers of each kind do once a request is dispatched, and the user's
// long-lived callback workers. Hydration (fetch data, its cancel, the out-of-band jobs), deletes,
// renames and moves are served by default; every other kind's default refuses what Windows waits
// on at once, so no application waits for the platform's time-out on a kind that this provider
// does not serve yet.
struct callbackServices {
  // Lists the folder for Windows (the answer included) or fails.
  std::function<zx::Status(const cldapi::FetchPlaceholderRequest&, UserContext&, const std::string& trace,
                           std::string_view logPrefix, const zx::log::Entry&)>
      handleFetchCallback;
  std::function<void(const cldapi::FetchDataRequest&, UserContext&)> serveFetchDataCallback;
  std::function<void(const cldapi::CancelFetchDataRequest&, UserContext&)> ServeCancelFetchDataCallback;
  std::function<zx::Status(const zx::Context&, zx::Channel<cldapi::RequestContext>& toOpenDebouncer,
                           const zx::log::Entry&, const cldapi::NotifyOpenCompletionRequest&)>
      notifyOpenCompletionHandler;
  std::function<zx::Status(UserContext&, zx::Channel<cldapi::RequestContext>& toDeleteDebouncer,
                           const cldapi::RequestContext&)>
      handleANotifyDelete;
  std::function<zx::Status(const cldapi::NotifyRenameOrMoveRequest&, UserContext&, const zx::log::Entry&)>
      handleRename;
  std::function<zx::Status(const cldapi::NotifyRenameOrMoveRequest&, UserContext&, const std::string& targetParent,
                           const zx::log::Entry&)>
      handleNotifyMove;
  std::function<zx::Status(const cldapi::NotifyRenameOrMoveRequest&, UserContext&, const zx::log::Entry&)>
      handleMoveOutSyncRootScope;
  std::function<zx::Status(const cldapi::RenameOrMoveCompletionRequest&, const zx::log::Entry&)> handleMoveCompletion;
  // Started in this order; each ends by itself when the user's context ends.
  std::vector<std::function<void(UserContext&)>> workers;
};

callbackServices defaultCallbackServices();

struct runCallbackHandlerConfig {
  callbackServices services = defaultCallbackServices();
};
using runCallbackHandlerOption = std::function<void(runCallbackHandlerConfig&)>;

runCallbackHandlerOption WithCallbackServices(callbackServices services);

inline constexpr std::size_t kCallbackLimit = 1024;

// What the requests of one run share: the pool their tasks run on and the five limiters.
struct callbackRun {
  callbackServices services;
  zx::Limiter limiterNotifyDelete{kCallbackLimit};
  zx::Limiter limiterNotifyRenameOrMove{kCallbackLimit};
  zx::Limiter limiterRenameOrMoveCompletion{kCallbackLimit};
  zx::Limiter limiterCloseCompletion{kCallbackLimit};
  zx::Limiter limiterOpenCompletion{kCallbackLimit};
  // Grows while every thread is busy, since a request may wait for minutes; declared last, so
  // that it stops, letting its running tasks end, before the limiters go.
  zx::HandlerPool pool{4, 8192};
};

// Runs until the user's context ends (or a channel reports itself closed). `ready` is closed
// once, when the loop first waits for requests.
void RunCallbackHandler(UserContext& userContext, zx::Channel<std::monostate>& ready,
                        const std::vector<runCallbackHandlerOption>& options = {});

// Runs the handler behind the limiter, in a pool task once a ticket is free, and records the
// wait as a "-queued" event.
void queueConcurrencyLimiter(zx::Limiter& limiter, callbackRun& run,
                             std::shared_ptr<const cldapi::CbRequestI> request, UserContext& userContext,
                             handlerFunc handler, std::string cbType, zx::log::Entry logEntry);

// The common wrapper of every handler: answers and skips requests on ignored paths, runs the
// handler, records the outcome.
void handleCallbackRequest(const cldapi::CbRequestI& request, UserContext& userContext, const handlerFunc& handler,
                           const std::string& cbType, const zx::log::Entry& logEntry,
                           std::chrono::steady_clock::time_point startTime);

// One per kind; each works on its own copy of the request.
void serveFetchPlaceholder(callbackRun& run, UserContext& userContext, cldapi::FetchPlaceholderRequest request);
void serveNotifyOpenCompletion(callbackRun& run, UserContext& userContext,
                               cldapi::NotifyOpenCompletionRequest request);
void serveNotifyCloseCompletion(callbackRun& run, UserContext& userContext,
                                cldapi::NotifyCloseCompletionRequest request);
void serveNotifyDelete(callbackRun& run, UserContext& userContext, cldapi::NotifyDeleteRequest request);
void serveNotifyDeleteCompletion(const cldapi::NotifyDeleteCompletion& request);
void serveNotifyRenameOrMove(callbackRun& run, UserContext& userContext, cldapi::NotifyRenameOrMoveRequest request);
void serveRenameOrMoveCompletion(callbackRun& run, UserContext& userContext,
                                 cldapi::RenameOrMoveCompletionRequest request);

}  // namespace zx::skyfold::callback
