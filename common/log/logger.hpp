#pragma once

// The structured logger every program builds on: levels, records with named fields, the
// caller of each record, hooks that receive every record of their levels (log files, crash
// reports), a pluggable formatter and the logger's own output. What a program writes where is
// that program's set-up on top of this core.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/error.hpp"

namespace spdlog::sinks {
class sink;
}

namespace zx::log {

// Most severe first; a logger takes every record at or above its threshold.
enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

std::string_view LevelName(Level level);
std::vector<Level> AllLevels();

// A field value: an error keeps its kind and cause for the crash-report hook, and is written
// to the log as its text.
using Value = std::variant<std::string, bool, std::int64_t, std::uint64_t, double, zx::Error>;
using Fields = std::map<std::string, Value, std::less<>>;

// Byte sink of a hook: an spdlog sink whose payload is one finished record line.
using Sink = std::shared_ptr<spdlog::sinks::sink>;

class Logger;

struct Record {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
  std::source_location location;
  const Logger* logger = nullptr;

  const std::string* TextField(std::string_view key) const;
  std::optional<bool> BoolField(std::string_view key) const;
};

// Raised by Panic-level records; the panic guard and the top of each task catch it.
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& msg) : std::runtime_error(msg) {}
};

// A format string that remembers where it was written, so that formatted records carry
// their caller too.
template <class... Args>
struct LocatedFormat {
  fmt::format_string<Args...> text;
  std::source_location location;
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  consteval LocatedFormat(const S& s, std::source_location loc = std::source_location::current())
      : text(s), location(loc) {}
};

template <class T>
Value ToValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, bool>) {
    return Value(static_cast<bool>(v));
  } else if constexpr (std::is_same_v<D, zx::Error>) {
    return Value(std::forward<T>(v));
  } else if constexpr (std::is_enum_v<D>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return Value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_integral_v<D>) {
    return Value(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return Value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return Value(std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, Value>) {
    return std::forward<T>(v);
  } else {
    return Value(fmt::to_string(v));
  }
}

// A record under construction: fields are added by value, so one entry can be shared and
// extended by several callers. An entry shares its fields with the entries it was made from,
// so copying or extending one copies none of them.
class Entry {
 public:
  Entry();  // on the process logger
  explicit Entry(Logger& logger);

  template <class T>
  Entry WithField(std::string key, T&& value) const {
    return With(std::move(key), ToValue(std::forward<T>(value)));
  }
  Entry WithFields(const Fields& fields) const;
  Entry WithError(const zx::Error& err) const { return WithField("error", err); }

  void Trace(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Trace, msg, loc);
  }
  void Debug(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Debug, msg, loc);
  }
  void Info(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Info, msg, loc);
  }
  void Warn(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Warning, msg, loc);
  }
  void Error(std::string_view msg, std::source_location loc = std::source_location::current()) const {
    Log(Level::Error, msg, loc);
  }
  // Writes the record, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view msg,
                          std::source_location loc = std::source_location::current()) const;
  // Writes the record, then throws PanicError with the message.
  [[noreturn]] void Panic(std::string_view msg,
                          std::source_location loc = std::source_location::current()) const;

  template <class... Args>
  void Debugf(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(Level::Debug)) Log(Level::Debug, fmt::format(f.text, std::forward<Args>(args)...), f.location);
  }
  template <class... Args>
  void Infof(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(Level::Info)) Log(Level::Info, fmt::format(f.text, std::forward<Args>(args)...), f.location);
  }
  template <class... Args>
  void Warnf(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(Level::Warning)) Log(Level::Warning, fmt::format(f.text, std::forward<Args>(args)...), f.location);
  }
  template <class... Args>
  void Errorf(LocatedFormat<std::type_identity_t<Args>...> f, Args&&... args) const {
    if (Enabled(Level::Error)) Log(Level::Error, fmt::format(f.text, std::forward<Args>(args)...), f.location);
  }

  void Log(Level level, std::string_view msg, std::source_location loc) const;
  bool Enabled(Level level) const;
  Fields fields() const;

 private:
  struct Layer;
  Entry With(std::string key, Value value) const;

  Logger* logger_;
  std::shared_ptr<const Layer> fields_;  // none: no fields
};

// A hook receives every record of its levels and may add fields to it for the hooks after it
// and the logger's output. A failure is reported to the logger, which prints it to standard
// error and goes on with the next hook, or skips the record's remaining hooks when told to.
class HookI {
 public:
  virtual ~HookI() = default;
  virtual std::vector<Level> Levels() const = 0;
  virtual zx::Status Fire(Record& record) = 0;
};

// Renders one record as its line, without the line end (the writers end each line). A
// formatter may add fields to the record it renders.
class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual zx::Result<std::string> Format(Record& record) const = 0;
};

// The standard stream a logger's output writes to, for formatters that colour a terminal.
enum class StdStream { none, out, err };

class Logger {
 public:
  Logger();
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(Level level) { level_.store(level); }
  Level GetLevel() const { return level_.load(); }
  bool Enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(GetLevel()); }

  void AddHook(std::shared_ptr<HookI> hook);
  void RemoveHook(const HookI* hook);
  void ClearHooks();
  // When on, a failing hook ends the hook loop of its record (the output is still written).
  void SetStopAtFailingHook(bool stop) { stopAtFailingHook_.store(stop); }

  // Whether records name their caller (the formatters' "func" and "file"); on by default.
  void SetReportCaller(bool report) { reportCaller_.store(report); }
  bool ReportCaller() const { return reportCaller_.load(); }

  // The form of the logger's output and of hooks that format with the logger's formatter;
  // the key=value form until set.
  void SetFormatter(std::shared_ptr<const Formatter> formatter);
  std::shared_ptr<const Formatter> GetFormatter() const;
  zx::Result<std::string> Format(Record& record) const;

  // Where the logger's own output goes: nullptr discards it. `stream` names the standard
  // stream the sink writes to, if any.
  void SetOutput(Sink out, StdStream stream = StdStream::none);
  // The same, with the records written as JSON objects (`json`) or as key=value text.
  void SetOutput(Sink out, bool json);
  StdStream OutputStream() const;

  void Emit(Record&& record);

 private:
  std::atomic<Level> level_{Level::Info};
  std::atomic<bool> stopAtFailingHook_{false};
  std::atomic<bool> reportCaller_{true};
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<HookI>> hooks_;
  std::shared_ptr<const Formatter> formatter_;
  Sink out_;
  StdStream outStream_ = StdStream::none;
};

// The process-wide logger every Entry() starts from.
Logger& StandardLogger();

// Writes one finished line (no line end) to a sink.
zx::Status WriteLine(const Sink& sink, std::string_view line);

}  // namespace zx::log
