// Ending a node-store transaction: commit, or roll back when the operation failed or the sync
// root's tag file is gone.

#include <fmt/format.h>

#include <exception>

#include "drive/filesync_daemon/appdata/sync_store_v2.hpp"
#include "platform/fs/fs.hpp"

namespace zx::appdata {
namespace pfs = platform::fs;

Status SyncTxV2::commit() {
  const auto names = [this] {
    const auto commit = [this] { return tx_.Commit(); };
    return names_ != nullptr ? names_->Commit(commit, changes_) : commit();
  };
  return sets_ != nullptr ? sets_->Commit(names, keptChildSets()) : names();
}

Status SyncTxV2::Finish(Status* err, const LogOption& opt) {
  if (finished_) return fail(kv::kErrTxClosed);
  finished_ = true;
  logging::Entry log = opt.logEntry ? opt.logEntry->WithField("collID", collID_.UUID())
                                    : logging::UserField(userID_).WithField("collID", collID_.UUID());

  // Called on the way out of an operation that is ending by an exception.
  if (std::uncaught_exceptions() > 0) {
    log.WithError(Error("transaction crashed")).Error("");
    if (auto s = tx_.Rollback(); !s) log.WithError(s.error()).Error("failed to rollback transaction during panic");
    return fail("transaction crashed");
  }

  bool rollback = false;
  std::optional<Error> notCommitted;  // a write that will not be durable
  if (err != nullptr && !*err) {
    log.WithError(err->error().wrap("transaction failed, rolling back")).Warn("");
    rollback = true;
  }
  // Only a commit needs the tag file: a reader ends the same way whether it is there or not.
  if (!rollback && tx_.writable()) {
    if (auto tag = pfs::Stat(tagFile_); !tag) {
      Error gone = tag.error().wrap(fmt::format("{} gone, commits no longer allowed", tagFile_));
      log.WithError(gone).Warn("");
      notCommitted = gone;
      rollback = true;
    }
  }
  if (!rollback && tx_.writable()) {
    if (auto s = flushChildSets(); !s) {
      log.WithError(s.error().wrap("FINISH.COMMIT: error")).Warn("");
      notCommitted = s.error();
      rollback = true;
    }
  }

  if (rollback) {
    if (auto s = tx_.Rollback(); !s) log.WithError(s.error()).Error("FINISH.ROLLBACK");
  } else if (tx_.writable()) {
    if (auto s = commit(); !s) {
      log.WithError(s.error().wrap("FINISH.COMMIT: error")).Warn("");
      notCommitted = s.error();
    }
  } else if (auto s = tx_.Rollback(); !s) {
    log.WithError(s.error().wrap("closing readonly transaction error")).Warn("");
  }

  // The operation's own error stands; a write that did not land must not look like success.
  if (!notCommitted) return {};
  if (err != nullptr && *err) *err = fail(*notCommitted);
  return fail(*notCommitted);
}

}  // namespace zx::appdata
