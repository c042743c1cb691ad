#pragma once

// The colours of the prefixed text records: a style text per part of the line (ANSI colour
// names, "+h" for the high-intensity form) compiled into functions that wrap a text in its
// escape sequence and the reset.

#include <functional>
#include <string>
#include <string_view>

namespace zx::skyfold::prefixed {

struct ColorScheme {
  std::string InfoLevelStyle;
  std::string WarnLevelStyle;
  std::string ErrorLevelStyle;
  std::string FatalLevelStyle;
  std::string PanicLevelStyle;
  std::string DebugLevelStyle;
  std::string PrefixStyle;
  std::string TimestampStyle;
};

// Returns an empty text unchanged, without escapes.
using ColorFunc = std::function<std::string(std::string_view)>;

struct compiledColorScheme {
  ColorFunc InfoLevelColor;
  ColorFunc WarnLevelColor;
  ColorFunc ErrorLevelColor;
  ColorFunc FatalLevelColor;
  ColorFunc PanicLevelColor;
  ColorFunc DebugLevelColor;
  ColorFunc PrefixColor;
  ColorFunc TimestampColor;
};

// green, yellow, red (error, fatal, panic), blue, cyan for the prefix, black+h for the time.
const ColorScheme& DefaultColorScheme();
const compiledColorScheme& DefaultCompiledColorScheme();
// Every function gives its text back unchanged.
const compiledColorScheme& NoColorsColorScheme();

// The style's function; the default scheme's style stands in for an empty one.
ColorFunc getCompiledColor(std::string_view style, std::string_view defaultStyle);
compiledColorScheme compileColorScheme(const ColorScheme& scheme);

}  // namespace zx::skyfold::prefixed
