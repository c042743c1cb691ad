/*
 * Configures the process-wide logger and attaches log files to it as hooks. InitLogSetting sets
 * the level, the output and the formatter; InitGlobalLogFile runs it first and then adds the file
 * that has an empty user id; AddLogFileHook adds further files for single users. The file hooks
 * format through the same logger, so its formatter decides the content of the files too, while
 * each file's name is fixed when its hook is added.
 */
#include "provider/logging/logging.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <fmt/format.h>

#include "common/log/caller.hpp"
#include "common/log/json_formatter.hpp"
#include "common/quote.hpp"
#include "common/winpath.hpp"
#include "platform/fs/paths.hpp"
#include "provider/logging/hook.hpp"
#include "provider/logging/log_files.hpp"
#include "provider/prefixed/text_formatter.hpp"

namespace zx::skyfold::logging {
namespace {

using zx::log::Level;

// The levels a file hook asks for. Levels below 4 also get the list up to Info; there the logger's
// own level holds the extra records back, so at level 3 an Info record is still not written.
std::vector<Level> HookLevels(int level) {
  switch (level) {
    case 5: return {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug};
    case 6: return zx::log::AllLevels();
    default: return {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info};
  }
}

std::shared_ptr<const zx::log::Formatter> MakeFormatter(const logOptions& o) {
  if (o.json) {
    // Only the function's name is taken from CallerText here; the text form below uses the whole
    // pair.
    return std::make_shared<zx::log::JSONFormatter>(zx::log::JSONFormatter::Options{
        .functionText = [](const std::source_location& loc) { return CallerText(loc).first; },
        .escapeHTML = true,
    });
  }
  auto text = std::make_shared<prefixed::TextFormatter>();
  text->ForceColors = o.forceColors;
  text->DisableColors = o.disableColors;
  text->TimestampFormat = "%Y-%m-%d %H:%M:%S";
  text->FullTimestamp = true;
  text->ForceFormatting = true;
  text->CallerPrettyfier = CallerText;
  return text;
}

}  // namespace

std::pair<std::string, std::string> CallerText(const std::source_location& loc) {
  std::string function = zx::log::FunctionName(loc);
  // Keeps what follows the last dot, so "a.b.Fn" becomes "Fn"; a name without a dot stays whole.
  if (auto dot = function.rfind('.'); dot != std::string::npos) function.erase(0, dot + 1);
  return {function, zx::log::FileAndLine(loc)};
}

void InitLogSetting(int level, const std::vector<LogOptionFunc>& options) {
  // Registered before any file hook is added below, so that "pid" and "procInstance" are in the
  // record when a file hook formats it.
  registerProcessFieldsHook();
  zx::log::Logger& logger = zx::log::StandardLogger();
  logger.SetReportCaller(true);
  // A failing file hook ends its record's hook loop, as the logging facility does.
  logger.SetStopAtFailingHook(true);
  logOptions o = getLogOptions(options);
  if (o.stdout_) {
    logger.SetOutput(std::make_shared<spdlog::sinks::stdout_sink_mt>(), zx::log::StdStream::out);
  } else {
    // Without an output the logger prints nothing itself, but its hooks still fire and the files
    // still fill.
    logger.SetOutput(nullptr);
  }
  logger.SetLevel(static_cast<Level>(level));
  logger.SetFormatter(MakeFormatter(o));
}

zx::Status InitGlobalLogFile(int level, std::string_view mode, const std::vector<LogOptionFunc>& options) {
  // The default goes in front, and the caller's options follow it in the list.
  std::vector<LogOptionFunc> all{WithDisableColors(true)};
  all.insert(all.end(), options.begin(), options.end());
  InitLogSetting(level, all);
  // The extension comes from the same options as the formatter, so that a ".json" file holds JSON
  // records.
  bool json = getLogOptions(options).json;
  return AddLogFileHook(fmt::format("Skyfold_{}{}", mode, LogFileExtension(json)), "", level);
}

zx::Status AddLogFileHook(std::string_view filename, std::string_view userID, int level,
                          zx::log::RotationOptions rotation) {
  // The name comes from a user id the drive client sends: it must not reach out of the folder.
  if (std::string_view fault = zx::winpath::name_fault(filename); !fault.empty()) {
    return zx::fail(fmt::format("log file name {} {}", zx::quote(filename), fault));
  }
  auto dir = GetLogsDir();
  if (!dir) return std::unexpected(dir.error());
  auto file = platform::fs::ToNative(platform::fs::Join(*dir, filename));
  if (!file) return std::unexpected(file.error());
  // Each call makes a new sink and a new hook; nothing here looks for an earlier hook with the
  // same file name.
  auto writer = std::make_shared<zx::log::RotatingFileSink>(*file, std::move(rotation));
  zx::log::StandardLogger().AddHook(std::make_shared<Hook>(writer, HookLevels(level), std::string(userID)));
  return {};
}

}  // namespace zx::skyfold::logging
