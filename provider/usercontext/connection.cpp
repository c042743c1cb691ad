/*
 * Holds one user's connection state, moves it between connected and paused, and restarts the
 * root's prefetch. The small getters and setters each take the state mutex for a single access,
 * while disconnect and reconnect hold connectMu across the whole platform call and use those
 * accessors inside it. The prefetch context has a mutex of its own.
 */
#include "provider/cldapi/connection.hpp"

#include "provider/usercontext/user_context.hpp"

namespace zx::skyfold::usercontext {

namespace {
constexpr std::string_view kDisconnectTag = "[DISCONNECT] ";
}  // namespace

void UserContext::SetCloudLockStatus(bool locked) {
  std::unique_lock lock(ConnectionContext->mutex);
  UserInfo->IsCloudLocked = locked;
}

bool UserContext::IsCloudLocked() const {
  std::shared_lock lock(ConnectionContext->mutex);
  return UserInfo->IsCloudLocked;
}

void UserContext::SetConnectionKey(cldapi::CF_CONNECTION_KEY key) {
  std::unique_lock lock(ConnectionContext->mutex);
  ConnectionContext->connectionKey = key;
}

// Zero stands for no connection, the value SyncRootDisconnect leaves behind, so callers get an
// error instead of a key.
zx::Result<cldapi::CF_CONNECTION_KEY> UserContext::GetConnectionKey() const {
  std::shared_lock lock(ConnectionContext->mutex);
  if (ConnectionContext->connectionKey == 0) return zx::fail(ErrConnectionKeyNotSet);
  return ConnectionContext->connectionKey;
}

void UserContext::SetConnectionPaused(bool paused, const std::string& trace) {
  std::unique_lock lock(ConnectionContext->mutex);
  ConnectionContext->connectionPaused = paused;
  ConnectionContext->traceFromLastOperation = trace;
}

bool UserContext::IsSyncRootConnectionPaused() const {
  std::shared_lock lock(ConnectionContext->mutex);
  return ConnectionContext->connectionPaused;
}

std::string UserContext::TraceFromLastConnectionOperation() const {
  std::shared_lock lock(ConnectionContext->mutex);
  return ConnectionContext->traceFromLastOperation;
}

zx::Status UserContext::SyncRootDisconnect(const std::string& trace, const zx::log::Entry& log) {
  // connectMu comes first and each accessor takes the state mutex inside it; since that mutex is
  // not recursive, it must not be held here.
  std::lock_guard turn(ConnectionContext->connectMu);
  if (IsSyncRootConnectionPaused()) {
    log.Info(std::string(kDisconnectTag) + "Sync root connection is already paused");
    return {};
  }
  auto key = GetConnectionKey();
  if (!key) return zx::fail(key.error());
  if (auto st = cldapi::DisconnectSyncRoot(*key, log); !st)
    return zx::fail(st.error().wrap("failed to disconnect sync root"));
  // Reached only after the platform call succeeded; on failure the key and the flag stay as they
  // were.
  SetConnectionKey(0);
  SetConnectionPaused(true, trace);
  log.Info(std::string(kDisconnectTag) + "Successfully disconnected sync root");
  return {};
}

zx::Status UserContext::SyncRootReconnect(const std::string& trace, const zx::log::Entry& log) {
  std::lock_guard turn(ConnectionContext->connectMu);
  auto key = cldapi::ConnectSyncRoot(UserInfo->SyncRootPath, *CbContext, CbTable, log);
  if (!key) return zx::fail(key.error().wrap("failed to reconnect sync root"));
  SetConnectionKey(*key);
  SetConnectionPaused(false, trace);
  return {};
}

zx::Context UserContext::SyncRootPrefetchContext() {
  std::lock_guard lock(syncRootPrefetchMu);
  return syncRootPrefetchCtx;
}

void UserContext::ResetSyncRootPrefetch() {
  std::lock_guard lock(syncRootPrefetchMu);
  // A plain cancellation: the cause reads as the context's own error.
  syncRootPrefetchCancel(zx::Error(zx::kErrCanceled));
  // Replaced under the same lock as the cancellation, so SyncRootPrefetchContext cannot hand out
  // the ended context afterwards. Whoever fetched it earlier holds a cancelled one and must ask
  // again.
  auto next = zx::with_cancel(Ctx);
  syncRootPrefetchCtx = next.ctx;
  syncRootPrefetchCancel = next.cancel;
}

void UserContext::RescanAndRefetchSyncRoot(const std::string& trace, const zx::log::Entry& log) {
  ResetSyncRootPrefetch();
  DirStateTracker->Store(UserInfo->SyncRootPath, TransferState::Rescanned);
  if (PrefetchSyncRoot) PrefetchSyncRoot(trace, log);
}

bool UserContext::RescanAndRefetchSyncRootInBackground(const std::string& trace, const zx::log::Entry& log) {
  // The task keeps a bare this, so the user context must outlive it; JoinBackgroundRefetches waits
  // for such tasks. The trace and log entry are copied.
  return backgroundRefetches_.Spawn("rootRefetch", [this, trace, log] { RescanAndRefetchSyncRoot(trace, log); });
}

void UserContext::JoinBackgroundRefetches() { backgroundRefetches_.Join(); }

}  // namespace zx::skyfold::usercontext
