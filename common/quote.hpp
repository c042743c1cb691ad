#pragma once

// The quoted form of a text that the system's messages use for %q:
//
// quote(): double quotes around the text; `"` and `\` escaped by a backslash; \a \b \f \n \r \t
// \v for those controls; other controls and invalid UTF-8 bytes as \xHH; characters that are
// not printable (not a letter, mark, number, punctuation, symbol or the ASCII space) as \uHHHH
// or \UHHHHHHHH; every other character, valid UTF-8, kept as it is.
//
// backquote() (the %#q form): the text between back quotes when it can stand there unchanged
// (valid UTF-8 with no back quote, no control but tab, no DEL and no byte-order mark), else
// quote().

#include <string>
#include <string_view>

namespace zx {

std::string quote(std::string_view text);
std::string backquote(std::string_view text);

}  // namespace zx
