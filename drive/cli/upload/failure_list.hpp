#pragma once

// The first failures of a bulk upload with their reasons: what a failed run shows its user, who
// would otherwise find them only in the command log. Later ones are only counted (the session's
// counters hold the total); every one is in the log.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zx::cli::upload {

class failureList {
 public:
  static constexpr std::size_t kKept = 5;

  // "<path>: <reason>", or a reason that several failures share (`failures` of them).
  void add(std::string line, std::uint64_t failures = 1);

  struct kept {
    std::vector<std::string> lines;  // the first kKept, in the order they came
    std::uint64_t failures = 0;      // how many failures those lines tell of
  };
  kept first() const;

 private:
  mutable std::mutex mu_;
  kept first_;
};

}  // namespace zx::cli::upload
