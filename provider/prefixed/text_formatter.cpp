#include "provider/prefixed/text_formatter.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <re2/re2.h>

#include "common/log/caller.hpp"
#include "common/log/redact.hpp"
#include "common/rfc3339.hpp"
#include "common/trim.hpp"
#include "common/utf8.hpp"
#include "platform/win32/console.hpp"

namespace zx::skyfold::prefixed {
namespace {

using zx::log::Level;
using zx::log::Record;
using zx::log::Value;

const std::chrono::system_clock::time_point baseTimestamp = std::chrono::system_clock::now();

constexpr std::string_view kClashingKeys[] = {"time", "msg", "level"};

std::string LevelText(Level level, bool plain) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return plain ? "warning" : "warn";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

const ColorFunc& LevelColor(const compiledColorScheme& colors, Level level) {
  switch (level) {
    case Level::Panic: return colors.PanicLevelColor;
    case Level::Fatal: return colors.FatalLevelColor;
    case Level::Error: return colors.ErrorLevelColor;
    case Level::Warning: return colors.WarnLevelColor;
    case Level::Info: return colors.InfoLevelColor;
    default: return colors.DebugLevelColor;
  }
}

// Left-aligned in `width` characters (code points), as %-<width>s pads.
std::string PadRight(std::string_view text, int width) {
  std::string out(text);
  std::size_t count = 0;
  for (std::string_view rest = text; !rest.empty();) {
    std::int32_t cp = 0;
    std::size_t n = utf8::Decode(rest, cp);
    rest.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  if (width > 0 && count < static_cast<std::size_t>(width)) out.append(static_cast<std::size_t>(width) - count, ' ');
  return out;
}

// An error with its chain, innermost first, and the stack captured where it was made.
std::string VerboseError(const zx::Error& err) {
  std::vector<const zx::Error*> chain;
  for (const zx::Error* e = &err; e != nullptr; e = e->cause()) chain.push_back(e);
  std::reverse(chain.begin(), chain.end());
  std::string out = zx::log::RedactURLUserInfo(chain.front()->message());
  std::string stack = chain.front()->stack();
  while (!stack.empty() && stack.back() == '\n') stack.pop_back();
  if (!stack.empty()) out += "\n" + stack;
  for (std::size_t i = 1; i < chain.size(); ++i) out += "\n" + zx::log::RedactURLUserInfo(chain[i]->message());
  return out;
}

// The value's text: verbose for the formatted layout, the default form for the plain one.
std::string ValueText(const Value& value, bool verbose) {
  return std::visit(
      [verbose](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, zx::Error>) {
          return verbose ? VerboseError(v) : zx::log::RedactURLUserInfo(v.message());
        } else if constexpr (std::is_same_v<T, std::string>) {
          return zx::log::RedactURLUserInfo(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::to_string(v);
        }
      },
      value);
}

std::string FieldText(const std::string& key, const Value& value, bool verbose) {
  if (zx::log::IsSecretName(key)) return std::string(zx::log::kRedacted);
  return ValueText(value, verbose);
}

bool IsTextual(const Value& v) { return std::holds_alternative<std::string>(v) || std::holds_alternative<zx::Error>(v); }

}  // namespace

long long miniTS() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - baseTimestamp).count();
}

bool needsQuoting(std::string_view text, bool quoteEmptyFields) {
  if (quoteEmptyFields && text.empty()) return true;
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.');
  });
}

bool IsTerminal(const zx::log::Logger* logger) {
  if (logger == nullptr) return false;
  namespace w = zx::platform::win32;
  w::DWORD which = 0;
  switch (logger->OutputStream()) {
    case zx::log::StdStream::out: which = w::STD_OUTPUT_HANDLE; break;
    case zx::log::StdStream::err: which = w::STD_ERROR_HANDLE; break;
    case zx::log::StdStream::none: return false;
  }
  w::DWORD mode = 0;
  return w::GetConsoleMode(w::GetStdHandle(which), &mode) != w::FALSE;
}

void TextFormatter::SetColorScheme(const ColorScheme& scheme) {
  colorScheme_ = std::make_shared<const compiledColorScheme>(compileColorScheme(scheme));
}

void TextFormatter::Init(const Record& record) const {
  quote_ = QuoteCharacter.empty() ? "\"" : QuoteCharacter;
  isTerminal_ = IsTerminal(record.logger);
}

zx::Result<std::string> TextFormatter::Format(Record& record) const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.fields) keys.push_back(key);
  if (!DisableSorting) std::sort(keys.begin(), keys.end());
  for (std::string_view clash : kClashingKeys) {
    auto it = record.fields.find(clash);
    if (it != record.fields.end()) record.fields.insert_or_assign("fields." + std::string(clash), Value(it->second));
  }
  std::call_once(once_, [&] { Init(record); });

  if (!ForceFormatting && !isTerminal_) return PlainLine(record, keys);
  const compiledColorScheme* colors = &NoColorsColorScheme();
  if (!DisableColors && (ForceColors || isTerminal_)) {
    colors = colorScheme_ ? colorScheme_.get() : &DefaultCompiledColorScheme();
  }
  return FormattedLine(record, keys, *colors);
}

std::string TextFormatter::TimeText(const Record& record) const {
  if (TimestampFormat.empty()) return rfc3339::format_local(record.time);
  return zx::log::LocalTime(record.time, TimestampFormat.c_str());
}

std::string TextFormatter::FormattedLine(Record& record, const std::vector<std::string>& keys,
                                         const compiledColorScheme& colors) const {
  const ColorFunc& levelColor = LevelColor(colors, record.level);
  std::string levelText = LevelText(record.level, false);
  if (!DisableUppercase) {
    std::transform(levelText.begin(), levelText.end(), levelText.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  }
  std::string level = levelColor(fmt::format("{:>5}", levelText));

  std::string message = zx::log::RedactURLUserInfo(record.message);
  std::string prefix;
  if (const std::string* p = record.TextField("prefix")) {
    prefix = colors.PrefixColor(" " + *p + ":");
  } else {
    static const re2::RE2 tagPattern(R"(^\[(.*?)\])");
    re2::StringPiece tag;
    if (re2::RE2::PartialMatch(message, tagPattern, &tag) && !tag.empty()) {
      prefix = colors.PrefixColor(" " + std::string(tag.data(), tag.size()) + ":");
      std::size_t end = static_cast<std::size_t>(tag.data() - message.data()) + tag.size() + 1;
      message = std::string(zx::TrimSpace(std::string_view(message).substr(end)));
    }
  }
  if (SpacePadding != 0) message = PadRight(message, SpacePadding);

  std::string caller;
  if (record.logger != nullptr && record.logger->ReportCaller() && zx::log::HasCaller(record.location)) {
    std::string function, file;
    if (CallerPrettyfier) {
      std::tie(function, file) = CallerPrettyfier(record.location);
    } else {
      function = zx::log::FunctionName(record.location);
      file = fmt::format("{}:{}", record.location.file_name(), record.location.line());
    }
    caller = CallerFormatter ? CallerFormatter(function, file) : fmt::format(" ({}: {})", file, function);
  }

  std::string out;
  if (DisableTimestamp) {
    out = fmt::format("{}{}{} {}", level, caller, prefix, message);
  } else {
    std::string timeText =
        FullTimestamp ? fmt::format("[{}]", TimeText(record)) : fmt::format("[{:04d}]", miniTS());
    out = fmt::format("{} {}{}{} {}", colors.TimestampColor(timeText), level, caller, prefix, message);
  }
  for (const auto& key : keys) {
    if (key == "prefix") continue;
    out += fmt::format(" {}={}", levelColor(key), FieldText(key, record.fields.at(key), true));
  }
  return out;
}

std::string TextFormatter::PlainLine(const Record& record, const std::vector<std::string>& keys) const {
  // Elements joined by one blank each.
  std::vector<std::string> elements;
  auto add = [&](std::string_view key, const std::string& text, bool textual) {
    std::string value = !textual || !needsQuoting(text, QuoteEmptyFields) ? text : quote_ + text + quote_;
    elements.push_back(fmt::format("{}={}", key, value));
  };
  if (!DisableTimestamp) add("time", TimeText(record), true);
  add("level", LevelText(record.level, true), true);
  if (!record.message.empty()) add("msg", zx::log::RedactURLUserInfo(record.message), true);
  if (record.logger != nullptr && record.logger->ReportCaller() && zx::log::HasCaller(record.location)) {
    std::string function = zx::log::FunctionName(record.location);
    std::string file = fmt::format("{}:{}", record.location.file_name(), record.location.line());
    if (CallerPrettyfier) std::tie(function, file) = CallerPrettyfier(record.location);
    if (!function.empty()) add("func", function, true);
    if (!file.empty()) add("file", file, true);
  }
  for (const auto& key : keys) {
    const Value& value = record.fields.at(key);
    add(key, FieldText(key, value, false), IsTextual(value) || zx::log::IsSecretName(key));
  }
  std::string out;
  for (const auto& e : elements) {
    if (!out.empty()) out += ' ';
    out += e;
  }
  return out;
}

}  // namespace zx::skyfold::prefixed
