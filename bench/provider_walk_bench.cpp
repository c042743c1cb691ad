// Walks a tree of 100,000 entries (2,000 folders of 49 files, in 40 top folders) with the
// provider's on-disk-only subtree walk, and prints its rate beside a
// std::filesystem::recursive_directory_iterator walk of the same tree measured in the same run
// (goal: at least half the plain walk's rate); the best of a few rounds of each. The walk's
// listings and their per-entry reads run partly on the find's helper threads, so a machine
// without idle processors shows a lower figure.
//
//   provider_walk_bench [--dir <folder>] [--folders <n>] [--files <n per folder>]

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/ahead_work.hpp"
#include "common/log/logger.hpp"
#include "platform/fs/paths.hpp"
#include "provider/kernel32/walk.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

}  // namespace

int main(int argc, char** argv) {
  std::string dirArg;
  std::size_t foldersGiven = 2000, filesGiven = 49;
  zx::bench::Args commandLine("The provider's on-disk-only subtree walk, beside a recursive_directory_iterator walk");
  commandLine.Text("--dir", dirArg, "working folder (a new temporary one when not given)")
      .Number("--folders", foldersGiven, "folders in the tree", 1, UINT32_MAX)
      .Number("--files", filesGiven, "files in each folder", 0, UINT32_MAX);
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  const auto folders = static_cast<std::uint32_t>(foldersGiven), files = static_cast<std::uint32_t>(filesGiven);
  const bool temporary = dirArg.empty();
  const fs::path base =
      temporary ? fs::temp_directory_path() / fmt::format("provider_walk_bench.{}", ::getpid()) : fs::path(dirArg);
  fs::remove_all(base);
  const fs::path root = base / "C" / "root";
  const std::uint32_t groups = folders < 40 ? 1 : 40;
  for (std::uint32_t d = 0; d < folders; ++d) {
    fs::path dir = root / fmt::format("group {}", d % groups) / fmt::format("folder {}", d);
    fs::create_directories(dir);
    for (std::uint32_t i = 0; i < files; ++i) std::ofstream(dir / fmt::format("file {}.txt", i)) << i;
  }
  zx::platform::fs::MapVolume("C:", (base / "C").string());

  // Both walks once before timing, so that both find the tree in the page cache; then rounds of
  // both in turn, each side's best taken, as the machine is shared.
  for (const auto& e : fs::recursive_directory_iterator(root)) (void)e;
  zx::log::Entry log;
  (void)zx::skyfold::kernel32::GetSubTreePathsNoCallback("C:\\root", log);
  constexpr int kRounds = 3;
  double plain = 1e9, walk = 1e9;
  std::size_t plain_count = 0;
  zx::Result<std::vector<zx::skyfold::kernel32::EntryPath>> walked;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    plain_count = 1;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      (void)e.is_directory();
      ++plain_count;
    }
    plain = std::min(plain, zx::bench::Seconds(Clock::now() - start));
    start = Clock::now();
    walked = zx::skyfold::kernel32::GetSubTreePathsNoCallback("C:\\root", log);
    walk = std::min(walk, zx::bench::Seconds(Clock::now() - start));
    if (!walked) break;
  }
  if (temporary) fs::remove_all(base);
  if (!walked) return zx::bench::Fail(walked.error().message());
  if (walked->size() != plain_count) {
    return zx::bench::Fail(fmt::format("the walk found {} paths, the plain walk {}", walked->size(), plain_count));
  }

  const double walk_rate = static_cast<double>(walked->size()) / walk;
  const double plain_rate = static_cast<double>(plain_count) / plain;
  fmt::print("GetSubTreePathsNoCallback: {} paths in {:.3f} s, {:.0f} paths/s\n", walked->size(), walk, walk_rate);
  fmt::print("recursive_directory_iterator (limit): {} paths in {:.3f} s, {:.0f} paths/s\n", plain_count, plain,
             plain_rate);
  fmt::print("ratio: {:.0f} % of the plain walk's rate (goal: at least 50 %), best of {} rounds, load {}\n",
             100.0 * walk_rate / plain_rate, kRounds, zx::bench::LoadAverage());
  fmt::print("the find's read-ahead: {} helper threads on {} processors\n", zx::AheadWork::Helpers(),
             std::thread::hardware_concurrency());
  return 0;
}
