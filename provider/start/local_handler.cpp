#include "provider/drive_interface/drivehttp/funcs.hpp"
#include "provider/drive_interface/local_changes_handler/handler.hpp"
#include "provider/drive_interface/watcher/watcher.hpp"
#include "provider/start/load_user.hpp"

namespace zx::skyfold::start {

namespace {
constexpr std::size_t kLocalJobBatches = 1000;
constexpr std::chrono::seconds kWatcherDebounce{2};
constexpr std::chrono::seconds kEventJobBackoffInitial{2};
constexpr std::chrono::seconds kEventJobBackoffMax{120};
}  // namespace

zx::Status startLocalHandler(const std::shared_ptr<UserContext>& userContext, const zx::log::Entry& logEntry) {
  auto batches = std::make_shared<zx::Channel<watcher::Batch>>(kLocalJobBatches);
  auto watcher = watcher::NewWatcher(userContext->Ctx, userContext->CancelCauseFunc, batches,
                                     userContext->UserInfo->UserID, kWatcherDebounce, kEventJobBackoffInitial,
                                     kEventJobBackoffMax);
  if (!watcher) return zx::fail(watcher.error().wrap("failed to create watcher"));
  if (auto listening = (*watcher)->StartListeningForChanges(userContext->UserInfo->SyncRootPath); !listening) {
    return zx::fail(listening.error().wrap("failed to start listening for changes"));
  }
  auto handled = local_changes_handler::StartLocalChangesHandler(userContext, batches,
                                                                 drivehttp::NewLocalChangesFuncs(), logEntry);
  if (!handled) return zx::fail(handled.error().wrap("failed to start local changes handler"));
  return {};
}

}  // namespace zx::skyfold::start
