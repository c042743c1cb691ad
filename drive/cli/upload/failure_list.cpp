/*
 * Keeps the first kKept lines; once full, add changes nothing, so failures counts only what the
 * kept lines cover.
 */
#include "drive/cli/upload/failure_list.hpp"

namespace zx::cli::upload {

void failureList::add(std::string line, std::uint64_t failures) {
  std::lock_guard lock(mu_);
  if (first_.lines.size() == kKept) return;
  first_.lines.push_back(std::move(line));
  first_.failures += failures;
}

failureList::kept failureList::first() const {
  std::lock_guard lock(mu_);
  return first_;
}

}  // namespace zx::cli::upload
