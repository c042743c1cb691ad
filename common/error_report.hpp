#pragma once

// The full text of an error as a person reads it at the end of a failed command: the message,
// then, when there are causes, an empty line, "Caused by:" and one line per cause, outermost
// first, indented by four blanks and numbered from "0: " once there are two or more.

#include <string>

#include "common/error.hpp"

namespace zx {

std::string full_error_text(const Error& error);

}  // namespace zx
