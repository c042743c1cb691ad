/*
 * Turns an error and its chain of causes into the text printed when a program fails.
 */
#include "common/error_report.hpp"

#include <vector>

#include <fmt/format.h>

namespace zx {

std::string full_error_text(const Error& error) {
  std::string out = error.message();
  std::vector<const Error*> causes;
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    // The index is padded to five columns: 0 gets four blanks before it, 10 gets three. A single
    // cause gets four blanks and no number.
    out += causes.size() > 1 ? fmt::format("\n{:>5}: ", i) : std::string("\n    ");
    out += causes[i]->message();
  }
  return out;
}

std::string error_exit_report(const Error& error, bool with_backtrace) {
  std::string out = "Error: " + full_error_text(error);
  if (with_backtrace) out += "\n\nStack backtrace:\n" + error.stack();
  return out;
}

}  // namespace zx
