#include "updater/src/daemon/misc/logger.hpp"

#include <errno.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <spdlog/logger.h>

#include "updater/src/daemon/misc/line_format.hpp"
#include "updater/src/daemon/misc/numbered_file_sink.hpp"

namespace zx::updater::daemon::misc {
namespace {

using context::LogLevel;

std::optional<LogLevel> level_named(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "error") return LogLevel::Error;
  if (lower == "warn") return LogLevel::Warn;
  if (lower == "info") return LogLevel::Info;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "trace") return LogLevel::Trace;
  return std::nullopt;
}

spdlog::level::level_enum spdlog_level(LogLevel level) {
  switch (level) {
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Trace: break;
  }
  return spdlog::level::trace;
}

}  // namespace

std::optional<LogFilter> LogFilter::parse(std::string_view text) {
  LogFilter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    const auto equals = item.find('=');
    std::string_view prefix = equals == std::string_view::npos ? std::string_view() : item.substr(0, equals);
    auto level = level_named(equals == std::string_view::npos ? item : item.substr(equals + 1));
    if (!level || (equals != std::string_view::npos && prefix.empty())) return std::nullopt;
    filter.rules_.push_back(Rule{std::string(prefix), *level});
  }
  if (filter.rules_.empty()) return std::nullopt;
  return filter;
}

bool LogFilter::allows(LogLevel level, std::string_view target) const {
  const Rule* best = nullptr;
  for (const Rule& rule : rules_) {
    if (target.starts_with(rule.prefix) && (best == nullptr || rule.prefix.size() >= best->prefix.size())) best = &rule;
  }
  return best != nullptr && static_cast<int>(level) <= static_cast<int>(best->most_detailed);
}

LogFilter log_filter_from_environment() {
  if (const char* text = ::getenv("UPDATER_LOG"); text != nullptr) {
    if (auto filter = LogFilter::parse(text)) return *filter;
  }
  return *LogFilter::parse(kDefaultLogFilter);
}

Status init_logger(const context::UpdaterContext& ctx) {
  return init_logger(ctx, std::filesystem::path(program_invocation_name).stem().string());
}

Status init_logger(const context::UpdaterContext& ctx, std::string_view base_name) {
  auto sink = std::make_shared<NumberedFileSink>(NumberedFileOptions{.dir = ctx.logs_dir, .base = std::string(base_name)});
  sink->set_formatter(std::make_unique<LineFormat>());
  if (auto started = sink->start(); !started) return started;
  auto logger = std::make_shared<spdlog::logger>("updater", sink);
  logger->set_level(spdlog::level::trace);
  context::set_log_sink([logger, filter = log_filter_from_environment()](const context::LogRecord& record) {
    if (!filter.allows(record.level, record.target)) return;
    logger->log(spdlog::source_loc{record.location.file_name(), static_cast<int>(record.location.line()),
                                   record.location.function_name()},
                spdlog_level(record.level), record.text);
  });
  return {};
}

}  // namespace zx::updater::daemon::misc
