#pragma once

// One user's callback channels: Windows' callback threads post copies of their requests here,
// the user's handler tasks take them.

#include <cstddef>
#include <memory>

#include "common/channel.hpp"
#include "common/context.hpp"
#include "provider/cldapi/requests.hpp"

namespace zx::skyfold::cldapi {

inline constexpr std::size_t cbChanBufferSize = 1024;

// Its address is the connection's callback context for as long as the connection lasts, so it
// is neither copied nor moved; requests share it (a callback finds its owner with
// shared_from_this() from the address the platform hands back).
struct CallBackContext : std::enable_shared_from_this<CallBackContext> {
  explicit CallBackContext(zx::Context ctx);
  CallBackContext(const CallBackContext&) = delete;
  CallBackContext& operator=(const CallBackContext&) = delete;

  zx::Context Ctx;
  zx::Channel<FetchPlaceholderRequest> FetchPlaceholderChan{cbChanBufferSize};
  zx::Channel<FetchDataRequest> FetchDataChan{cbChanBufferSize};
  zx::Channel<CancelFetchDataRequest> CancelFetchDataChan{cbChanBufferSize};
  zx::Channel<NotifyDeleteRequest> DeleteRequestChan{cbChanBufferSize};
  zx::Channel<NotifyRenameOrMoveRequest> NotifyRenameOrMoveChan{cbChanBufferSize};
  zx::Channel<RenameOrMoveCompletionRequest> RenameOrMoveCompletionChan{cbChanBufferSize};
  zx::Channel<NotifyCloseCompletionRequest> NotifyCloseCompletionChan{cbChanBufferSize};
  zx::Channel<NotifyOpenCompletionRequest> NotifyOpenCompletionChan{cbChanBufferSize};
  zx::Channel<NotifyDeleteCompletion> NotifyDeleteCompletionChan{cbChanBufferSize};

  // Posts the request on the channel of its kind, waiting while that channel is full, but never
  // past the end of `Ctx`: once the handler has stopped nobody takes from the channels, and a
  // callback thread that waited on would hold up the application that Windows serves. Fails
  // with the context's error then; the request is not posted.
  zx::Status Post(FetchPlaceholderRequest r) { return Sent(FetchPlaceholderChan.send(std::move(r), Ctx)); }
  zx::Status Post(FetchDataRequest r) { return Sent(FetchDataChan.send(std::move(r), Ctx)); }
  zx::Status Post(CancelFetchDataRequest r) { return Sent(CancelFetchDataChan.send(std::move(r), Ctx)); }
  zx::Status Post(NotifyDeleteRequest r) { return Sent(DeleteRequestChan.send(std::move(r), Ctx)); }
  zx::Status Post(NotifyRenameOrMoveRequest r) { return Sent(NotifyRenameOrMoveChan.send(std::move(r), Ctx)); }
  zx::Status Post(RenameOrMoveCompletionRequest r) {
    return Sent(RenameOrMoveCompletionChan.send(std::move(r), Ctx));
  }
  zx::Status Post(NotifyCloseCompletionRequest r) { return Sent(NotifyCloseCompletionChan.send(std::move(r), Ctx)); }
  zx::Status Post(NotifyOpenCompletionRequest r) { return Sent(NotifyOpenCompletionChan.send(std::move(r), Ctx)); }
  zx::Status Post(NotifyDeleteCompletion r) { return Sent(NotifyDeleteCompletionChan.send(std::move(r), Ctx)); }

 private:
  // A post cut short because the handler stopped reports the context's end.
  zx::Status Sent(zx::Status sent) const;
  // Queued requests share this record: once the handler has stopped they are discarded, so
  // that the record goes with its last outside reference. Declared last: it is stopped before
  // the channels go.
  zx::DoneCallback discardOnDone_;
};

std::shared_ptr<CallBackContext> NewCallBackContext(zx::Context ctx);

}  // namespace zx::skyfold::cldapi
