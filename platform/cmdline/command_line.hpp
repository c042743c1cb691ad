#pragma once

// A Windows program receives one command-line text and splits it into words itself, by the
// C runtime's rules: blanks separate words, double quotes group them, and backslashes are
// literal unless they stand before a double quote.

#include <string>
#include <string_view>
#include <vector>

namespace zx::platform::cmdline {

// The word in double quotes, escaped so that the split gives it back whole.
std::string QuoteArgument(std::string_view word);
// The words of a command line's argument text (the part after the program's name).
std::vector<std::string> SplitArguments(std::string_view text);

}  // namespace zx::platform::cmdline
