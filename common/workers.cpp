#include "common/workers.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace zx {

void ForEachOnWorkers(std::size_t count, std::size_t workers,
                      const std::function<bool(std::size_t worker, std::size_t index)>& job) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stopped{false};
  auto work = [&](std::size_t worker) {
    while (!stopped) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      if (!job(worker, i)) stopped = true;
    }
  };
  std::vector<std::thread> started;
  const std::size_t wanted = std::min(count, std::max<std::size_t>(workers, 1));
  started.reserve(wanted > 0 ? wanted - 1 : 0);
  for (std::size_t w = 1; w < wanted; ++w) {
    try {
      started.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // fewer workers only make the run slower
    }
  }
  work(0);
  for (auto& t : started) t.join();
}

}  // namespace zx
