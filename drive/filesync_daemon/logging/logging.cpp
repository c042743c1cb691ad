#include "drive/filesync_daemon/logging/logging.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace zx::logging {
namespace {

constexpr std::array<std::string_view, 7> kLevelNames = {"panic", "fatal", "error", "warning",
                                                         "info",  "debug", "trace"};

// Keys of the record itself; a field of the same name is kept under "fields.<name>".
constexpr std::array<std::string_view, 5> kReservedKeys = {"time", "level", "msg", "func", "file"};

// Field names whose values must never reach a log file, whatever the caller meant.
constexpr std::array<std::string_view, 9> kSecretNameParts = {
    "password", "passwd", "secret", "privatekey", "token", "authorization", "keybytes", "plaintext",
    "requestbody"};

constexpr std::string_view kRedacted = "[redacted]";

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool IsSecretName(std::string_view name) {
  std::string lower = Lower(name);
  return std::any_of(kSecretNameParts.begin(), kSecretNameParts.end(),
                     [&](std::string_view part) { return lower.find(part) != std::string::npos; });
}

// URLs anywhere in a text lose their user:password part.
std::string ScrubText(std::string_view text) {
  if (text.find("://") == std::string_view::npos || text.find('@') == std::string_view::npos) {
    return std::string(text);
  }
  std::string out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t scheme = text.find("://", pos);
    if (scheme == std::string_view::npos) break;
    size_t authority = scheme + 3;
    size_t end = text.find_first_of("/?# \t\n\"'", authority);
    if (end == std::string_view::npos) end = text.size();
    size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
    out.append(text.substr(pos, authority - pos));
    if (at != std::string_view::npos && at >= authority && at < end) {
      pos = at + 1;
    } else {
      pos = authority;
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf.data());
}

std::string FileAndLine(const std::source_location& loc) {
  std::string_view file = loc.file_name();
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) file.remove_prefix(slash + 1);
  return fmt::format("{}:{}", file, loc.line());
}

nlohmann::json ValueToJSON(std::string_view key, const Value& value) {
  if (IsSecretName(key)) return std::string(kRedacted);
  return std::visit(
      [](const auto& v) -> nlohmann::json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, zx::Error>) {
          return ScrubText(v.message());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return ScrubText(v);
        } else {
          return v;
        }
      },
      value);
}

std::string ValueToText(std::string_view key, const Value& value) {
  nlohmann::json j = ValueToJSON(key, value);
  if (j.is_string()) return j.get<std::string>();
  return j.dump();
}

bool IsReserved(std::string_view key) {
  return std::find(kReservedKeys.begin(), kReservedKeys.end(), key) != kReservedKeys.end();
}

}  // namespace

std::string_view LevelName(Level level) { return kLevelNames.at(static_cast<size_t>(level)); }

std::vector<Level> AllLevels() {
  return {Level::Panic, Level::Fatal, Level::Error, Level::Warning, Level::Info, Level::Debug, Level::Trace};
}

const std::string* Record::TextField(std::string_view key) const {
  auto it = fields.find(key);
  if (it == fields.end()) return nullptr;
  return std::get_if<std::string>(&it->second);
}

std::optional<bool> Record::BoolField(std::string_view key) const {
  auto it = fields.find(key);
  if (it == fields.end()) return std::nullopt;
  if (const bool* b = std::get_if<bool>(&it->second)) return *b;
  return std::nullopt;
}

std::string FunctionName(const std::source_location& loc) { return FunctionNameFromSignature(loc.function_name()); }

std::string FunctionNameFromSignature(std::string_view full) {
  // The parameter list starts at the first '(' outside template arguments; the name runs
  // back from there to the last blank outside template arguments (the return type's end).
  int angle = 0;
  size_t open = full.size();
  for (size_t i = 0; i < full.size(); ++i) {
    char c = full[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == '(' && angle == 0) {
      open = i;
      break;
    }
  }
  angle = 0;
  size_t start = 0;
  for (size_t i = 0; i < open; ++i) {
    char c = full[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (c == ' ' && angle == 0) start = i + 1;
  }
  std::string name;
  angle = 0;
  for (size_t i = start; i < open; ++i) {
    char c = full[i];
    if (c == '<') ++angle;
    else if (c == '>' && angle > 0) --angle;
    else if (angle == 0) name.push_back(c);
  }
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t next = name.find("::", pos);
    std::string part = name.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    if (!part.empty() && part != "zx" && part != "{anonymous}") parts.push_back(part);
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out.push_back('.');
    out += p;
  }
  return out;
}

std::string RedactURLUserInfo(std::string_view url) { return ScrubText(url); }

zx::Status WriteLine(const Sink& sink, std::string_view line) {
  if (!sink) return {};
  try {
    spdlog::details::log_msg msg(std::string_view("zx"), spdlog::level::info,
                                 spdlog::string_view_t(line.data(), line.size()));
    sink->log(msg);
    return {};
  } catch (const std::exception& e) {
    return zx::fail(fmt::format("write log record: {}", e.what()));
  }
}

// Entry ---------------------------------------------------------------------------------------

Entry::Entry() : logger_(&StandardLogger()) {}
Entry::Entry(Logger& logger) : logger_(&logger) {}

Entry Entry::WithFields(const Fields& fields) const {
  Entry e = *this;
  for (const auto& [k, v] : fields) e.fields_.insert_or_assign(k, v);
  return e;
}

bool Entry::Enabled(Level level) const { return logger_->Enabled(level); }

void Entry::Log(Level level, std::string_view msg, std::source_location loc) const {
  if (!logger_->Enabled(level)) return;
  Record r;
  r.level = level;
  r.time = std::chrono::system_clock::now();
  r.message = std::string(msg);
  r.fields = fields_;
  r.location = loc;
  r.logger = logger_;
  logger_->Emit(std::move(r));
}

void Entry::Fatal(std::string_view msg, std::source_location loc) const {
  Log(Level::Fatal, msg, loc);
  std::fflush(nullptr);
  std::exit(1);
}

void Entry::Panic(std::string_view msg, std::source_location loc) const {
  Log(Level::Panic, msg, loc);
  throw PanicError(std::string(msg));
}

Entry UserField(std::string_view userID) { return Entry().WithField("userID", userID); }

// Logger --------------------------------------------------------------------------------------

Logger::Logger() : out_(std::make_shared<spdlog::sinks::stderr_sink_mt>()) { out_->set_pattern("%v"); }
Logger::~Logger() = default;

void Logger::AddHook(std::shared_ptr<HookI> hook) {
  std::unique_lock lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::RemoveHook(const HookI* hook) {
  std::unique_lock lock(mu_);
  std::erase_if(hooks_, [&](const auto& h) { return h.get() == hook; });
}

void Logger::ClearHooks() {
  std::unique_lock lock(mu_);
  hooks_.clear();
}

void Logger::SetOutput(Sink out, bool json) {
  if (out) out->set_pattern("%v");
  std::unique_lock lock(mu_);
  out_ = std::move(out);
  json_ = json;
}

std::string Logger::FormatJSON(const Record& record) const {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [key, value] : record.fields) {
    j[IsReserved(key) ? "fields." + key : key] = ValueToJSON(key, value);
  }
  j["time"] = LocalTime(record.time);
  j["level"] = std::string(LevelName(record.level));
  j["msg"] = ScrubText(record.message);
  j["func"] = FunctionName(record.location);
  j["file"] = FileAndLine(record.location);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Logger::FormatText(const Record& record) const {
  auto quote = [](const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::string out = fmt::format("time={} level={} msg={}", quote(LocalTime(record.time)),
                                LevelName(record.level), quote(ScrubText(record.message)));
  for (const auto& [key, value] : record.fields) {
    out += fmt::format(" {}={}", key, quote(ValueToText(key, value)));
  }
  return out;
}

void Logger::Emit(Record&& record) {
  std::vector<std::shared_ptr<HookI>> hooks;
  Sink out;
  bool json = false;
  {
    std::shared_lock lock(mu_);
    hooks = hooks_;
    out = out_;
    json = json_;
  }
  for (const auto& hook : hooks) {
    auto levels = hook->Levels();
    if (std::find(levels.begin(), levels.end(), record.level) == levels.end()) continue;
    if (auto st = hook->Fire(record); !st) {
      std::fprintf(stderr, "Failed to fire hook: %s\n", st.error().message().c_str());
    }
  }
  if (out) {
    (void)WriteLine(out, json ? FormatJSON(record) : FormatText(record));
  }
}

Logger& StandardLogger() {
  static Logger* logger = new Logger();  // outlives every task that may still log at exit
  return *logger;
}

}  // namespace zx::logging
