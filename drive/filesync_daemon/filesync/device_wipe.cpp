#include "drive/filesync_daemon/filesync/device_wipe.hpp"

#include <fmt/format.h>

#include "common/winpath.hpp"

#include "drive/filesync_daemon/filesync/syncer.hpp"
#include "drive/filesync_daemon/filesync/syncer_manager.hpp"
#include "drive/filesync_daemon/logging/hook.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "common/log/rotating_file.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "drive/filesync_daemon/osutil/userroot.hpp"
#include "platform/fs/paths.hpp"

namespace zx::filesync {
namespace {

constexpr int kAttempts = 5;

struct target {
  std::string path;
  std::string_view description;
  std::string_view failure;
};

// The wipe runs after the user's own log hook has left with the user, yet its records, marked
// catchFallout, belong in the user's device-wipe log: for the wipe's time a hook of its own
// writes them there, and nothing else.
class fallOutLog {
 public:
  fallOutLog(std::string_view logDir, std::string_view mode, std::string_view userID)
      : file_(logging::NewLogFile(std::string(logDir), logging::DeviceWipeLogFileName(mode, userID))),
        hook_(std::make_shared<logging::Hook>(nullptr, file_, logging::AllLevels(), std::string(userID))) {
    hook_->DisableMainWriter();
    logging::StandardLogger().AddHook(hook_);
  }
  ~fallOutLog() {
    logging::StandardLogger().RemoveHook(hook_.get());
    if (file_) file_->Close();
  }
  fallOutLog(const fallOutLog&) = delete;
  fallOutLog& operator=(const fallOutLog&) = delete;

 private:
  std::shared_ptr<logging::RotatingFileSink> file_;
  std::shared_ptr<logging::Hook> hook_;
};

Status wipe(std::string_view mode, std::string_view logDir, std::string_view userRoot, std::string_view appDataDir,
            std::string_view trace, std::string_view userID, Clock& clock) {
  const target targets[] = {
      {std::string(userRoot), "user's drive root directory", ErrRemovingDriveRootDir},
      {std::string(appDataDir), "user's app data directory", ErrRemovingAppDataDir},
      {platform::fs::Join(logDir, fmt::format("filesync_{}_{}.json", mode, userID)), "user's filesync log",
       ErrRemovingFileSyncLog},
  };
  for (const auto& t : targets) {
    auto st = RemoveWithAttempts(t.path, clock, [&](int attempt, const Status& outcome) {
      auto log = logging::UserField(userID)
                     .WithField("path", t.path)
                     .WithField("retryTime", attempt)
                     .WithField("catchFallout", true)
                     .WithField("trace", trace);
      if (outcome) log.Info(fmt::format("Removed {} successfully", t.description));
      else log.WithError(outcome.error()).Error(std::string(t.failure));
    });
    if (!st) return st;
  }
  return {};
}

}  // namespace

Status RemoveWithAttempts(std::string_view path, Clock& clock,
                          const std::function<void(int attempt, const Status& outcome)>& onAttempt) {
  Status last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    last = osutil::RemoveAllIfExist(path);
    if (onAttempt) onAttempt(attempt, last);
    if (last) return last;
    clock.sleep_for(std::chrono::seconds(1));
  }
  return last;
}

Status WipeDeviceData(std::string_view mode, std::string_view logDir, std::string_view userRoot,
                      std::string_view appDataDir, std::string_view trace, std::string_view userID, Clock& clock) {
  // The log file's name is made from the id: one that is not a single plain name could point
  // the removal outside the log folder.
  if (auto plain = osutil::CheckUserIDPathElement(userID); !plain) return plain;
  fallOutLog records(logDir, mode, userID);
  return wipe(mode, logDir, userRoot, appDataDir, trace, userID, clock);
}

Status StopSyncerAndWipeData(SyncerManager& manager, std::string_view mode, std::string_view logDir,
                             std::string_view userRoot, std::string_view appDataDir, std::string_view trace) {
  const std::string userID = manager.Config().GetUserID();
  // Only the manager's own user's root goes: any other folder handed in is refused whole.
  if (!winpath::equal(userRoot, manager.Config().GetUserRoot()))
    return fail(fmt::format("refusing to wipe {}: not the user's drive root", userRoot));
  if (auto plain = osutil::CheckUserIDPathElement(userID); !plain) return plain;
  fallOutLog records(logDir, mode, userID);
  for (const auto& [collID, syncer] : manager.syncControllerMap.Snapshot()) {
    syncer->Stop(true, trace);
    logging::UserField(userID)
        .WithField("collID", collID.UUID())
        .WithField("catchFallout", true)
        .WithField("trace", trace)
        .Info("Stopped syncer to wipe out device data");
  }
  return wipe(mode, logDir, userRoot, appDataDir, trace, userID, Clock::system());
}

}  // namespace zx::filesync
