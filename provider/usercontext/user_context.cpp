/*
 * Builds a user's runtime record, tears it down, and finds the record whose sync root holds a
 * path. The builder moves its arguments in, derives the prefetch context, the trackers and the
 * bound prefetch function from them, and arms the open-file monitor timer last. Re-arming and
 * destruction take the same lock around that timer. The lookup walks the user map and puts each
 * sync root to the path test.
 */
#include "provider/usercontext/user_context.hpp"
#include "provider/usercontext/trackers.hpp"

#include "common/winpath.hpp"

namespace zx::skyfold::usercontext {

UserContext::~UserContext() {
  // The background refetches borrow this record, so they are joined while its members still exist.
  // The timer is cancelled as well because its callback holds a bare this.
  JoinBackgroundRefetches();
  std::lock_guard lock(monitorMu_);
  monitorTimer_.cancel();
}

void UserContext::ResetTimerMonitorFile() {
  std::lock_guard lock(monitorMu_);
  auto& clock = Ctx.clock();
  // One shot: a further signal needs another call. The channel has one slot and try_send does not
  // wait, so a signal nobody has taken yet stands for later ones too.
  monitorTimer_ = clock.at(clock.now() + MonitorFileInterval, [this] { (void)TimerMonitorFile.try_send({}); });
}

std::shared_ptr<UserContext> NewUserContext(NewUserContextArgs a) {
  auto u = std::make_shared<UserContext>();
  // A child context, so a prefetch can be cancelled alone while the end of the user's context
  // still ends it.
  auto prefetch = zx::with_cancel(a.Ctx);
  u->syncRootPrefetchCtx = prefetch.ctx;
  u->syncRootPrefetchCancel = prefetch.cancel;
  u->Ctx = a.Ctx;
  u->CancelCauseFunc = a.CancelCauseFunc;
  u->UserInfo = std::move(a.UserInfo);
  u->ZxConfig = std::move(a.ZxConfig);
  u->DriveFuncs = std::move(a.DriveFuncs);
  u->CbContext = std::move(a.CbContext);
  u->CbTable = std::move(a.CbTable);
  u->RegisterSyncRoot = std::move(a.RegisterSyncRoot);
  u->HandleRenameTempCompletion = std::move(a.HandleRenameTempCompletion);
  u->StartDefaultAppOnPath = std::move(a.StartDefaultAppOnPath);
  u->ShowWriteBlockedToast = std::move(a.ShowWriteBlockedToast);
  u->RescanDetectOnly = a.RescanDetectOnly;
  u->EnableDisconnectReconnect = a.EnableDisconnectReconnect;
  u->DisplayToastNotification = a.DisplayToastNotification;
  u->Telemetry = a.Telemetry ? std::move(a.Telemetry) : telemetry::NewCollector(false);
  u->ZxIconDLLPath = std::move(a.ZxIconDLLPath);
  u->LogEntry = std::move(a.LogEntry);
  // Reads the record's entry because a.LogEntry has just been moved from. This replaces the
  // tracker that the member's default made with an empty entry.
  u->HydrateOutOfBandJobs = std::make_shared<HydrateOutOfBandTracker>(u->LogEntry);
  // The record is still half built here: the intervals and PrefetchSyncRoot are set only below.
  u->Trackers = NewUserTrackers(*u);
  u->OpenDebouncerInterval = a.OpenDebouncerInterval;
  u->MonitorFileInterval = a.FileCloseCheckInterval;
  // Bound to this record without owning it: the record owns the function.
  if (a.PrefetchSyncRoot)
    u->PrefetchSyncRoot = [self = u.get(), fn = std::move(a.PrefetchSyncRoot)](const std::string& trace,
                                                                              const zx::log::Entry& log) {
      fn(*self, trace, log);
    };
  // Must follow the assignments of Ctx, which supplies the clock, and of MonitorFileInterval,
  // which is zero until then.
  u->ResetTimerMonitorFile();
  return u;
}

bool UserContext::IsTempFileSwapAwaited(const std::string& path) const {
  return TempFileSwapsAwaited.Load(path).has_value();
}

zx::Status UserContext::CompleteTempFileSwap(const cldapi::RenameOrMoveCompletionRequest& request,
                                             const zx::log::Entry& log) {
  if (!HandleRenameTempCompletion) return zx::fail("no temporary-file completion is set");
  // Stored before the call so that IsTempFileSwapAwaited answers true while the completion runs;
  // the mark goes again whether it succeeds or fails.
  TempFileSwapsAwaited.Store(request.SourcePath, std::monostate{});
  auto done = HandleRenameTempCompletion(request, log);
  TempFileSwapsAwaited.Delete(request.SourcePath);
  return done;
}

bool isSubPathFast(std::string_view base, std::string_view target) {
  if (target.size() < base.size()) return false;
  // Only ASCII A to Z are folded; the bytes of other letters must match exactly.
  for (std::size_t i = 0; i < base.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(base[i]) != lower(target[i])) return false;
  }
  if (target.size() == base.size()) return true;
  // The prefix must end at a path boundary: base C:\a holds C:\a\f, where the next character is a
  // separator, but not C:\ab, where it is b.
  return zx::winpath::is_separator(target[base.size()]);
}

zx::Result<std::shared_ptr<UserContext>> GetUserContextForPath(const UserContextMap& users, std::string_view path,
                                                               const zx::log::Entry&) {
  std::shared_ptr<UserContext> found;
  users.Range([&](const std::string&, const std::shared_ptr<UserContext>& u) {
    if (u && u->UserInfo && isSubPathFast(u->UserInfo->SyncRootPath, path)) found = u;
    return found == nullptr;
  });
  if (!found) return zx::fail(ErrNoUserContextFoundForPath);
  return found;
}

}  // namespace zx::skyfold::usercontext
