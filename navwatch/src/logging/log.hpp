#pragma once

// The listener's logging front: records with a level, a target (the module path of the code that
// logs), a message and named fields in the order the logging site gives them. Records go to the
// one process-wide sink, which decides what passes and how it is written; with no sink they are
// dropped.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace zx::navwatch::logging {

// In rising order of severity.
enum class Level { trace, debug, info, warn, error };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

using FieldValue = std::variant<std::string, std::int64_t, std::uint64_t, bool>;

// An error as its records show it: the message followed by each cause's, joined by ": ".
std::string error_text(const zx::Error& error);

struct Field {
  template <class V>
  Field(std::string_view n, V&& v) : name(n), value(to_value(std::forward<V>(v))) {}

  std::string_view name;
  FieldValue value;

 private:
  template <class V>
  static FieldValue to_value(V&& v) {
    using D = std::remove_cvref_t<V>;
    if constexpr (std::is_same_v<D, bool>) {
      return v;
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return static_cast<std::int64_t>(v);
    } else if constexpr (std::is_integral_v<D>) {
      return static_cast<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<D, zx::Error>) {
      return error_text(v);
    } else {
      static_assert(std::is_convertible_v<const D&, std::string_view>, "a field is text, an integer or a flag");
      return std::string(std::string_view(v));
    }
  }
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::info;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, FieldValue>> fields;  // in the logging site's order
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Asked before a record is built, so that a filtered-out record costs nothing more.
  virtual bool enabled(Level level, std::string_view target) const = 0;
  // Called on the logging thread, for records that `enabled` let through.
  virtual void write(const Record& record) = 0;
};

// Makes `sink` the process-wide sink (nullptr: none) and answers the one it replaces.
std::shared_ptr<Sink> set_sink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> current_sink();

void log(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});

// The logger of one module: its target bound once.
class Target {
 public:
  explicit constexpr Target(std::string_view target) : target_(target) {}
  void trace(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::trace, target_, message, fields);
  }
  void debug(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::debug, target_, message, fields);
  }
  void info(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::info, target_, message, fields);
  }
  void warn(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::warn, target_, message, fields);
  }
  void error(std::string_view message, std::initializer_list<Field> fields = {}) const {
    log(Level::error, target_, message, fields);
  }
  std::string_view name() const { return target_; }

 private:
  std::string_view target_;
};

}  // namespace zx::navwatch::logging
