#include "provider/cldapi/callback_context.hpp"

#include <vector>

namespace zx::skyfold::cldapi {
namespace {

// Closes the channel (blocked posts fail) and takes out what it still holds.
template <class T>
std::vector<T> CloseAndDrain(zx::Channel<T>& chan) {
  chan.close();
  std::vector<T> left;
  while (auto r = chan.try_receive()) left.push_back(std::move(*r));
  return left;
}

}  // namespace

CallBackContext::CallBackContext(zx::Context ctx)
    : Ctx(std::move(ctx)), discardOnDone_(Ctx.on_done([this] {
    // The discarded requests may hold the last references to this record, which then goes
    // when they do: nothing here touches it after that.
    auto fetchPlaceholder = CloseAndDrain(FetchPlaceholderChan);
    auto fetchData = CloseAndDrain(FetchDataChan);
    auto cancelFetchData = CloseAndDrain(CancelFetchDataChan);
    auto deletes = CloseAndDrain(DeleteRequestChan);
    auto renames = CloseAndDrain(NotifyRenameOrMoveChan);
    auto renameCompletions = CloseAndDrain(RenameOrMoveCompletionChan);
    auto closeCompletions = CloseAndDrain(NotifyCloseCompletionChan);
    auto openCompletions = CloseAndDrain(NotifyOpenCompletionChan);
    auto deleteCompletions = CloseAndDrain(NotifyDeleteCompletionChan);
  })) {}

zx::Status CallBackContext::Sent(zx::Status sent) const {
  if (!sent && Ctx.done()) return zx::fail(*Ctx.err());
  return sent;
}

std::shared_ptr<CallBackContext> NewCallBackContext(zx::Context ctx) {
  return std::make_shared<CallBackContext>(std::move(ctx));
}

}  // namespace zx::skyfold::cldapi
