#pragma once

// Text as the character data or attribute content of XML or HTML: the five markup characters
// and the line controls as character references.

#include <string>
#include <string_view>

namespace zx {

std::string EscapeMarkup(std::string_view text);

}  // namespace zx
