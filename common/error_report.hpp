#pragma once

// The full text of an error as a person reads it at the end of a failed command: the message,
// then, when there are causes, an empty line, "Caused by:" and one line per cause, outermost
// first, indented by four blanks and numbered from "0: " once there are two or more (the number
// right-aligned in five columns).

#include <string>

#include "common/error.hpp"

namespace zx {

std::string full_error_text(const Error& error);

// What a program that ends with an error writes on standard error: "Error: " and the full text;
// with `with_backtrace`, then an empty line, "Stack backtrace:" and the stack where the innermost
// error was made.
std::string error_exit_report(const Error& error, bool with_backtrace);

}  // namespace zx
