#pragma once

// The JSON record form: one object per line with "time" (local time), "level", "msg", the
// caller's "func" and "file" when the logger reports callers, and every field; a field named
// like one of those keys is kept as "fields.<name>"; keys in byte order; errors as their text;
// the secret rule applied.

#include <functional>
#include <source_location>
#include <string>

#include "common/log/logger.hpp"

namespace zx::log {

class JSONFormatter final : public Formatter {
 public:
  struct Options {
    // The "func" text of a caller; FunctionName when empty.
    std::function<std::string(const std::source_location&)> functionText;
    // Writes <, > and & inside strings as \u003c, \u003e and \u0026.
    bool escapeHTML = false;
  };

  JSONFormatter() = default;
  explicit JSONFormatter(Options options) : options_(std::move(options)) {}

  zx::Result<std::string> Format(Record& record) const override;

 private:
  Options options_;
};

}  // namespace zx::log
