#include "common/error_report.hpp"

#include <vector>

namespace zx {

std::string full_error_text(const Error& error) {
  std::string out = error.message();
  std::vector<const Error*> causes;
  for (const Error* c = error.cause(); c != nullptr; c = c->cause()) causes.push_back(c);
  if (causes.empty()) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "\n    ";
    if (causes.size() > 1) out += std::to_string(i) + ": ";
    out += causes[i]->message();
  }
  return out;
}

}  // namespace zx
