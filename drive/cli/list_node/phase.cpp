#include <algorithm>
#include <thread>

#include "common/workers.hpp"
#include "drive/cli/list_node/steps.hpp"

namespace zx::cli::list_node {

void Phase::Run(std::size_t count, const std::function<void(std::size_t)>& job) {
  const std::size_t workers = std::max(1u, std::thread::hardware_concurrency());
  ForEachOnWorkers(count, workers, [&](std::size_t, std::size_t i) {
    job(i);
    std::lock_guard lock(mu_);
    return !fatal_.has_value();
  });
  std::lock_guard lock(mu_);
  if (fatal_) fatal_->first.Fatal(fatal_->second);
}

void Phase::Fatal(logging::Entry log, std::string message) {
  std::lock_guard lock(mu_);
  if (!fatal_) fatal_.emplace(std::move(log), std::move(message));
}

}  // namespace zx::cli::list_node
