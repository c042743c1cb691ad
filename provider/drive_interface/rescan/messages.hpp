#pragma once

#include <string>
#include <string_view>

namespace zx::skyfold::rescan {

// A record's message: the caller's prefix and the text run together.
inline std::string msg(std::string_view prefix, std::string_view text) { return std::string(prefix).append(text); }

}  // namespace zx::skyfold::rescan
