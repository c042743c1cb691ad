// The icon-state caches with 100,000 cached paths: removing one file, and renaming a folder of
// 1,000 cached paths, each beside a hash-set erase of as many keys from a set of the same
// paths, measured in the same run (goal: at most 20 times the erase).
//
//   icon_cache_bench [--paths <n>] [--folder <n>] [--rounds <n>]

#include <algorithm>
#include <chrono>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/log/logger.hpp"
#include "provider/usercontext/trackers.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zx::skyfold::usercontext::UserTrackers;

std::string FilePath(std::size_t i) {
  return fmt::format("C:\\Users\\u1\\Zembrix-u1\\Projects {}\\Folder {}\\report {}.txt", i % 40, i / 100, i);
}
std::string FolderPath(std::size_t folder) {
  return fmt::format("C:\\Users\\u1\\Zembrix-u1\\Big folder {}", folder);
}

// The shortest of the rounds: the figure least disturbed by the other work of the machine.
template <class Setup, class Run>
double Fastest(int rounds, Setup setup, Run run) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    setup(r);
    auto start = Clock::now();
    run(r);
    best = std::min(best, zx::bench::Seconds(Clock::now() - start));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t paths = 100000, folder = 1000, roundsGiven = 20;
  zx::bench::Args commandLine("The icon-state caches: one file removed and a folder renamed, beside hash-set erases");
  commandLine.Number("--paths", paths, "cached paths")
      .Number("--folder", folder, "cached paths in the renamed folder")
      .Number("--rounds", roundsGiven, "rounds, the fastest taken", 1, 1000000);
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  const int rounds = static_cast<int>(roundsGiven);
  if (folder * 2 > paths) return zx::bench::Fail("--folder must be at most half of --paths");

  // The folder to rename holds `folder` paths; the rest are files spread over the four caches.
  UserTrackers t;
  std::vector<zx::skyfold::usercontext::IndexedPathSet*> caches = {t.PathToIsShared.get(), t.PathToIsLocked.get(),
                                                                     t.PathToIsReadOnly.get(), t.PathToIsViewOnly.get()};
  std::unordered_set<std::string> plain;
  std::vector<std::string> files;
  for (std::size_t i = 0; i < paths - folder; ++i) {
    files.push_back(FilePath(i));
    caches[i % 4]->Store(files.back());
    plain.insert(files.back());
  }
  std::vector<std::string> inFolder;
  for (std::size_t i = 0; i < folder; ++i) {
    inFolder.push_back(fmt::format("{}\\sub {}\\item {}.txt", FolderPath(0), i % 10, i));
    t.PathToIsShared->Store(inFolder.back());
    plain.insert(inFolder.back());
  }
  zx::log::Logger quiet;
  quiet.SetOutput(nullptr);
  zx::log::Entry log(quiet);

  // One file's removal, averaged over `folder` different files per round.
  const std::size_t perRound = folder;
  const double remove = Fastest(
      rounds, [&](int) {},
      [&](int r) {
        for (std::size_t k = 0; k < perRound; ++k) t.RemovePathFromIconCaches(files[(r * perRound + k) % files.size()], log);
      }) / static_cast<double>(perRound);
  const double erase1 = Fastest(
      rounds, [&](int) {},
      [&](int r) {
        for (std::size_t k = 0; k < perRound; ++k) plain.erase(files[(r * perRound + k) % files.size()]);
      }) / static_cast<double>(perRound);

  // The folder's rename, back and forth between two names.
  const double rename = Fastest(
      rounds, [&](int) {},
      [&](int r) { t.RenamePathInIconCaches(FolderPath(r % 2), FolderPath((r + 1) % 2), log); });
  if (t.PathToIsShared->Subtree(FolderPath(rounds % 2)).size() != folder) {
    return zx::bench::Fail("the renamed folder lost paths");
  }
  const double erase1000 = Fastest(
      rounds, [&](int) { for (const auto& p : inFolder) plain.insert(p); },
      [&](int) { for (const auto& p : inFolder) plain.erase(p); });

  auto us = [](double s) { return s * 1e6; };
  fmt::print("cached paths: {}\n", paths);
  fmt::print("RemovePathFromIconCaches, one file: {:.2f} us\n", us(remove));
  fmt::print("hash-set erase of 1 key (limit): {:.3f} us\n", us(erase1));
  fmt::print("ratio: {:.1f} (goal: at most 20)\n", remove / erase1);
  fmt::print("RenamePathInIconCaches, folder of {} paths: {:.1f} us\n", folder, us(rename));
  fmt::print("hash-set erase of {} keys (limit): {:.1f} us\n", folder, us(erase1000));
  fmt::print("ratio: {:.1f} (goal: at most 20)\n", rename / erase1000);
  return 0;
}
