#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "drive/filesync_daemon/logging/logging.hpp"
#include "common/log/rotating_file.hpp"

namespace zx::logging {

using zx::log::RotatingFileSink;
using zx::log::RotationOptions;

// A log-file hook. Records without "userID" go to every hook; records with an empty
// "userID" only to the daemon's hook (whose UserID is empty); records with a user's id only
// to that user's hook (ids compared ignoring case). Records marked "catchFallout" go to the
// fall-out writer, which keeps working after the main writer is disabled.
class Hook final : public HookI {
 public:
  Hook(Sink writer, Sink fallOutWriter, std::vector<Level> levels, std::string userID);

  void DisableMainWriter() { disabled_.store(true); }
  zx::Status Fire(Record& record) override;
  std::vector<Level> Levels() const override { return logLevels_; }

  const std::string& UserID() const { return userID_; }
  const Sink& Writer() const { return writer_; }
  const Sink& FallOutWriter() const { return fallOutWriter_; }

 private:
  Sink writer_;
  Sink fallOutWriter_;
  std::vector<Level> logLevels_;
  std::string userID_;
  std::atomic<bool> disabled_{false};
};

std::string DaemonLogFileName(std::string_view mode);
std::string UserLogFileName(std::string_view mode, std::string_view userID);
std::string DeviceWipeLogFileName(std::string_view mode, std::string_view userID);

// A rotating file in `logDir` with the drive client's rotation settings.
std::shared_ptr<RotatingFileSink> NewLogFile(const std::filesystem::path& logDir, const std::string& name,
                                             RotationOptions options = {});

// The daemon's log set-up: threshold (trace with `trace`, debug in "dev" and "staging", else
// info), the daemon's hook on "filesync_<mode>.json" in `logDir`, the logger's own output
// discarded or, with `toStdout`, written to standard output as JSON. Returns the daemon's hook.
std::shared_ptr<Hook> InitDaemonLog(std::string_view mode, const std::filesystem::path& logDir, bool toStdout,
                                    bool trace);
std::shared_ptr<Hook> InitDaemonLog(Logger& logger, std::string_view mode, const std::filesystem::path& logDir,
                                    bool toStdout, bool trace, RotationOptions options = {});

// The hook of one signed-in user: main file "filesync_<mode>_<user>.json" and fall-out file
// "filesync_device_wipe_<mode>_<user>.json", all levels. The caller adds it to the logger.
std::shared_ptr<Hook> NewUserLogHook(std::string_view mode, const std::filesystem::path& logDir,
                                     std::string_view userID, RotationOptions options = {});

}  // namespace zx::logging
