#pragma once

// A yes/no question on the terminal behind standard error, answered by one key, with no
// default answer.

#include <string_view>

#include "common/error.hpp"

namespace zx::updater::cli {

// "not a terminal" when standard error or standard input is none.
Result<bool> confirm(std::string_view question);

}  // namespace zx::updater::cli
