#include "provider/prefixed/color_scheme.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace zx::skyfold::prefixed {
namespace {

constexpr std::array<std::string_view, 8> kColorNames = {"black", "red",     "green", "yellow",
                                                         "blue",  "magenta", "cyan",  "white"};

// The SGR code of a style such as "green" or "black+h"; none for a name that is no colour.
std::optional<int> ColorCode(std::string_view style) {
  std::string_view name = style.substr(0, style.find('+'));
  std::string_view attributes = name.size() < style.size() ? style.substr(name.size() + 1) : std::string_view{};
  for (std::size_t i = 0; i < kColorNames.size(); ++i) {
    if (kColorNames[i] != name) continue;
    bool high = attributes.find('h') != std::string_view::npos;
    return static_cast<int>(i) + (high ? 90 : 30);
  }
  return std::nullopt;
}

std::string Plain(std::string_view text) { return std::string(text); }

}  // namespace

const ColorScheme& DefaultColorScheme() {
  static const ColorScheme scheme{
      .InfoLevelStyle = "green",
      .WarnLevelStyle = "yellow",
      .ErrorLevelStyle = "red",
      .FatalLevelStyle = "red",
      .PanicLevelStyle = "red",
      .DebugLevelStyle = "blue",
      .PrefixStyle = "cyan",
      .TimestampStyle = "black+h",
  };
  return scheme;
}

ColorFunc getCompiledColor(std::string_view style, std::string_view defaultStyle) {
  auto code = ColorCode(style.empty() ? defaultStyle : style);
  if (!code) return Plain;
  std::string start = fmt::format("\x1b[0;{}m", *code);
  return [start](std::string_view text) {
    if (text.empty()) return std::string();
    return fmt::format("{}{}\x1b[0m", start, text);
  };
}

compiledColorScheme compileColorScheme(const ColorScheme& s) {
  const ColorScheme& d = DefaultColorScheme();
  return compiledColorScheme{
      .InfoLevelColor = getCompiledColor(s.InfoLevelStyle, d.InfoLevelStyle),
      .WarnLevelColor = getCompiledColor(s.WarnLevelStyle, d.WarnLevelStyle),
      .ErrorLevelColor = getCompiledColor(s.ErrorLevelStyle, d.ErrorLevelStyle),
      .FatalLevelColor = getCompiledColor(s.FatalLevelStyle, d.FatalLevelStyle),
      .PanicLevelColor = getCompiledColor(s.PanicLevelStyle, d.PanicLevelStyle),
      .DebugLevelColor = getCompiledColor(s.DebugLevelStyle, d.DebugLevelStyle),
      .PrefixColor = getCompiledColor(s.PrefixStyle, d.PrefixStyle),
      .TimestampColor = getCompiledColor(s.TimestampStyle, d.TimestampStyle),
  };
}

const compiledColorScheme& DefaultCompiledColorScheme() {
  static const compiledColorScheme scheme = compileColorScheme(DefaultColorScheme());
  return scheme;
}

const compiledColorScheme& NoColorsColorScheme() {
  static const compiledColorScheme scheme{Plain, Plain, Plain, Plain, Plain, Plain, Plain, Plain};
  return scheme;
}

}  // namespace zx::skyfold::prefixed
