#include "navwatch/src/main/json_log.hpp"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <date/date.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "navwatch/src/main/log_files.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/paths.hpp"

namespace zx::navwatch::main {
namespace {

using logging::Level;

// A level name, or "off" (which passes nothing).
struct ParsedLevel {
  bool ok = false;
  std::optional<Level> level;
};

ParsedLevel parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kLevels[] = {
      {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info}, {"warn", Level::warn}, {"error", Level::error}};
  for (const auto& [name, level] : kLevels) {
    if (text.size() == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) return {true, level};
  }
  if (text.size() == 3 && strncasecmp(text.data(), "off", 3) == 0) return {true, std::nullopt};
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  for (char c : target)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  return true;
}

bool covers(std::string_view prefix, std::string_view target) {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

nlohmann::ordered_json field_json(const logging::FieldValue& value) {
  return std::visit([](const auto& v) { return nlohmann::ordered_json(v); }, value);
}

std::string field_text(const logging::FieldValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) return v;
        else if constexpr (std::is_same_v<V, bool>) return v ? "true" : "false";
        else return std::to_string(v);
      },
      value);
}

class JsonPipeline final : public logging::Sink {
 public:
  JsonPipeline(platform::fs::File file, Filter filter, bool to_stdout, bool colour)
      : file_(std::move(file)), filter_(std::move(filter)), to_stdout_(to_stdout), colour_(colour) {}

  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }

  void write(const logging::Record& record) override {
    try {
      // One append a record: the records of other threads and processes never split it.
      (void)file_.WriteAll(json_record(record) + "\n");
      if (to_stdout_) {
        const std::string line = mirror_line(record, colour_) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
    } catch (const std::exception&) {
      // A record that cannot be formatted is dropped.
    }
  }

 private:
  platform::fs::File file_;
  const Filter filter_;
  const bool to_stdout_;
  const bool colour_;
};

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      Directive d;
      const auto eq = part.find('=');
      const ParsedLevel level = parse_level(eq == std::string_view::npos ? part : trim(part.substr(eq + 1)));
      if (!level.ok) return std::nullopt;
      if (eq != std::string_view::npos) {
        d.target = std::string(trim(part.substr(0, eq)));
        if (!valid_target(d.target)) return std::nullopt;
      }
      d.level = level.level;
      filter.directives_.push_back(std::move(d));
    } else if (comma == std::string_view::npos && filter.directives_.empty()) {
      return std::nullopt;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (covers(d.target, target) && (best == nullptr || d.target.size() >= best->target.size())) best = &d;
  }
  return best != nullptr && best->level && level >= *best->level;
}

std::string json_record(const logging::Record& record) {
  nlohmann::ordered_json fields;
  fields["message"] = record.message;
  for (const auto& [name, value] : record.fields) fields[name] = field_json(value);
  nlohmann::ordered_json out;
  out["timestamp"] = date::format("%FT%TZ", std::chrono::floor<std::chrono::microseconds>(record.time));
  out["level"] = std::string(logging::level_name(record.level));
  out["fields"] = std::move(fields);
  out["target"] = record.target;
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string mirror_line(const logging::Record& record, bool colour) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  localtime_r(&secs, &local);
  const std::string time = fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms % 1000);
  const std::string level = fmt::format("{:>5}", logging::level_name(record.level));
  std::string line;
  if (colour) {
    static constexpr const char* kColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m", "\x1b[31m"};
    line = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m {}", time, kColours[static_cast<int>(record.level)], level,
                       record.message);
    for (const auto& [name, value] : record.fields)
      line += fmt::format(" \x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", name, field_text(value));
  } else {
    line = fmt::format("{} {} {}", time, level, record.message);
    for (const auto& [name, value] : record.fields) line += fmt::format(" {}={}", name, field_text(value));
  }
  return line;
}

Result<std::string> init_logging(const std::string& logs_dir, bool to_stdout) {
  if (auto made = create_logs_dir(logs_dir); !made) return fail(made.error());
  const std::string path = platform::fs::Join(logs_dir, kLogFileName);
  auto file = open_log_file(path);
  if (!file) return fail(file.error().wrap_as("failed to open log file"));
  std::optional<Filter> filter;
  if (const char* text = std::getenv(std::string(kLogFilterVariable).c_str()); text != nullptr && utf8::Valid(text))
    filter = Filter::parse(text);
  if (!filter) filter = Filter::parse(kDefaultFilter);
  const char* no_colour = std::getenv("NO_COLOR");
  const bool colour = no_colour == nullptr || *no_colour == '\0';
  if (logging::current_sink()) {
    return fail("failed to initialize tracing: a process-wide logging pipeline is already installed");
  }
  logging::set_sink(std::make_shared<JsonPipeline>(std::move(*file), std::move(*filter), to_stdout, colour));
  return path;
}

}  // namespace zx::navwatch::main
