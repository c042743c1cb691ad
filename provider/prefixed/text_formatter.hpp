#pragma once

// The provider's text records: one line with a bracketed time, the level, the caller, the
// message's bracketed component tag as a coloured prefix, the message and the fields, coloured
// on a console. Without forced formatting and off a console, records take the plain key=value
// layout. The writers end each line.

#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "common/log/logger.hpp"
#include "provider/prefixed/color_scheme.hpp"

namespace zx::skyfold::prefixed {

class TextFormatter final : public zx::log::Formatter {
 public:
  bool ForceColors = false;
  bool DisableColors = false;  // wins over ForceColors
  bool ForceFormatting = false;
  bool DisableTimestamp = false;
  bool DisableUppercase = false;
  // The time in TimestampFormat instead of the seconds since start.
  bool FullTimestamp = false;
  // A strftime layout in local time; empty means RFC 3339.
  std::string TimestampFormat;
  bool DisableSorting = false;
  bool QuoteEmptyFields = false;
  // The plain layout's quote mark; empty means a double quote.
  std::string QuoteCharacter;
  // When not zero, the message is left-aligned and padded with blanks to this width.
  int SpacePadding = 0;
  // (function text, file text) of a caller.
  std::function<std::pair<std::string, std::string>(const std::source_location&)> CallerPrettyfier;
  // The caller's part of the line from the function and file texts.
  std::function<std::string(std::string_view function, std::string_view file)> CallerFormatter;

  void SetColorScheme(const ColorScheme& scheme);

  // Never fails. Copies fields named "time", "msg" or "level" to "fields.<name>" in the
  // record, which shows only in a later rendering of it.
  zx::Result<std::string> Format(zx::log::Record& record) const override;

 private:
  void Init(const zx::log::Record& record) const;
  std::string FormattedLine(zx::log::Record& record, const std::vector<std::string>& keys,
                            const compiledColorScheme& colors) const;
  std::string PlainLine(const zx::log::Record& record, const std::vector<std::string>& keys) const;
  std::string TimeText(const zx::log::Record& record) const;

  std::shared_ptr<const compiledColorScheme> colorScheme_;
  mutable std::once_flag once_;
  mutable bool isTerminal_ = false;
  mutable std::string quote_;
};

// Whether the logger's output is a console (the console-mode query answers for its handle).
bool IsTerminal(const zx::log::Logger* logger);

// Whole seconds since the formatter's package started.
long long miniTS();

// Whether a plain-layout text value needs quoting: anything but letters, digits, "-" and ".".
bool needsQuoting(std::string_view text, bool quoteEmptyFields);

}  // namespace zx::skyfold::prefixed
