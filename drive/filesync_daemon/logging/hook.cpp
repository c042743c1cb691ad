#include "drive/filesync_daemon/logging/hook.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include "common/log/json_formatter.hpp"
#include "common/utf8.hpp"

namespace zx::logging {

Hook::Hook(Sink writer, Sink fallOutWriter, std::vector<Level> levels, std::string userID)
    : writer_(std::move(writer)),
      fallOutWriter_(std::move(fallOutWriter)),
      logLevels_(std::move(levels)),
      userID_(std::move(userID)) {}

zx::Status Hook::Fire(Record& record) {
  const Sink* target = nullptr;
  if (record.BoolField("catchFallout").value_or(false)) {
    if (!fallOutWriter_) return {};
    target = &fallOutWriter_;
  } else {
    if (disabled_.load()) return {};
    target = &writer_;
  }
  if (const std::string* uid = record.TextField("userID"); uid && !utf8::EqualIgnoringCase(*uid, userID_)) return {};
  static const zx::log::JSONFormatter json;
  auto line = json.Format(record);
  if (!line) return std::unexpected(line.error());
  return WriteLine(*target, *line);
}

std::string DaemonLogFileName(std::string_view mode) { return fmt::format("filesync_{}.json", mode); }

std::string UserLogFileName(std::string_view mode, std::string_view userID) {
  return fmt::format("filesync_{}_{}.json", mode, userID);
}

std::string DeviceWipeLogFileName(std::string_view mode, std::string_view userID) {
  return fmt::format("filesync_device_wipe_{}_{}.json", mode, userID);
}

std::shared_ptr<RotatingFileSink> NewLogFile(const std::filesystem::path& logDir, const std::string& name,
                                             RotationOptions options) {
  return std::make_shared<RotatingFileSink>(logDir / name, std::move(options));
}

std::shared_ptr<Hook> InitDaemonLog(std::string_view mode, const std::filesystem::path& logDir, bool toStdout,
                                    bool trace) {
  return InitDaemonLog(StandardLogger(), mode, logDir, toStdout, trace);
}

std::shared_ptr<Hook> InitDaemonLog(Logger& logger, std::string_view mode, const std::filesystem::path& logDir,
                                    bool toStdout, bool trace, RotationOptions options) {
  if (trace) {
    logger.SetLevel(Level::Trace);
  } else if (mode == "dev" || mode == "staging") {
    logger.SetLevel(Level::Debug);
  } else {
    logger.SetLevel(Level::Info);
  }
  auto hook = std::make_shared<Hook>(NewLogFile(logDir, DaemonLogFileName(mode), std::move(options)), nullptr,
                                     AllLevels(), "");
  logger.AddHook(hook);
  if (toStdout) {
    logger.SetOutput(std::make_shared<spdlog::sinks::stdout_sink_mt>(), true);
  } else {
    logger.SetOutput(nullptr, true);
  }
  return hook;
}

std::shared_ptr<Hook> NewUserLogHook(std::string_view mode, const std::filesystem::path& logDir,
                                     std::string_view userID, RotationOptions options) {
  auto main = NewLogFile(logDir, UserLogFileName(mode, userID), options);
  auto fallOut = NewLogFile(logDir, DeviceWipeLogFileName(mode, userID), options);
  return std::make_shared<Hook>(main, fallOut, AllLevels(), std::string(userID));
}

}  // namespace zx::logging
