// Walks a stored tree of 50,000 entries (1,000 folders of 49 files) for unsynced local changes,
// as a syncer's rescan does, and prints the rate beside a plain directory walk of the same tree
// measured in the same run (goal: at most three times the plain walk's time).
//
//   unsynced_walk_bench [--dir <folder>] [--folders <n>] [--files <n per folder>]

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/filesync/diff_sync_tree.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "bench/store_ids.hpp"
#include "platform/fs/fs.hpp"

namespace {

namespace appdata = zx::appdata;
namespace collection = zx::collection;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using appdata::ID;

using zx::bench::kDir;
using zx::bench::kFile;
using zx::bench::Numbered;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The same tree on disk and in a new node store.
zx::Result<std::unique_ptr<appdata::SyncStoreI>> MakeTree(const fs::path& base, std::uint32_t folders,
                                                          std::uint32_t files) {
  // The folder and the store describe the same tree, and main later passes Numbered(1, 9) to the
  // walk as the collection, so that ID has to stay equal to collID here.
  const fs::path root = base / "sync";
  fs::create_directories(root);
  const ID collID = Numbered(1, 9), rootID = Numbered(0, 1);
  auto tag = zx::fsutil::EncodeLinkInfo({collID, Numbered(7, 9)});
  if (!tag) return zx::fail(tag.error());
  // The unnamed stream is closed at the end of this statement, so the tag is on disk before the
  // store is created over the same root.
  std::ofstream(root / std::string(zx::fsutil::kTagFileName), std::ios::binary) << *tag;
  collection::CollectionV2 coll;
  coll.Attributes.ID = collID;
  coll.EffectiveRootDir.ID = rootID;
  coll.EffectiveRootDir.TrueRoot = true;
  auto store = appdata::NewSyncStore((base / "data").string(), "bench", "bench-device", coll, root.string());
  if (!store) return zx::fail(store.error());
  auto tx = (*store)->Begin();
  if (!tx) return zx::fail(tx.error());
  collection::Version v;
  // Each folder is stored before its files, because the files name dir.ID as their parent. All
  // rows go through one transaction, and any failed step returns its error without reaching
  // Finish.
  for (std::uint32_t d = 0; d < folders; ++d) {
    appdata::StoreNode dir;
    dir.ID = Numbered(d, 2);
    dir.Name = fmt::format("folder {}", d);
    dir.FStype = kDir;
    fs::create_directories(root / dir.Name);
    if (auto s = (*tx)->UpsertNode(dir, rootID); !s) return zx::fail(s.error());
    for (std::uint32_t i = 0; i < files; ++i) {
      appdata::StoreNode node;
      // Numbers the files across the whole tree: with 49 files per folder, file 3 of folder 2 gets
      // 2 * 49 + 3 = 101. The numbers stay distinct as long as folders * files fits in 32 bits.
      node.ID = Numbered(d * files + i, 3);
      node.Name = fmt::format("file {}.txt", i);
      node.FStype = kFile;
      std::ofstream(root / dir.Name / node.Name) << i;
      if (auto s = (*tx)->UpsertNode(node, dir.ID); !s) return zx::fail(s.error());
      // Every file gets the same stored hash, version and numbers, although the files on disk hold
      // different text. main treats any reported change as a failure, so the bench relies on the
      // walk not reporting this difference.
      if (auto s = (*tx)->UpdateFile(node.ID, zx::osutil::kEmptyHash, v, 1700000000, 0); !s) return zx::fail(s.error());
    }
  }
  zx::Status ok;
  if (auto s = (*tx)->Finish(&ok); !s) return zx::fail(s.error());
  // The pointer sits inside a Result and can't be copied, so it is moved out. tx is destroyed only
  // after that, while the store it came from is still alive in the returned value.
  return std::move(*store);
}

}  // namespace

// Exits with 1 when the tree can't be built or the unsynced walk gives a wrong result; missing the
// goal of 3 only shows in the printed ratio.
int main(int argc, char** argv) {
  std::string dirArg;
  std::size_t foldersGiven = 1000, filesGiven = 49;
  zx::bench::Args commandLine("A stored tree walked for unsynced local changes, beside a plain directory walk");
  commandLine.Text("--dir", dirArg, "working folder (a new temporary one when not given)")
      .Number("--folders", foldersGiven, "folders in the tree", 1, UINT32_MAX)
      .Number("--files", filesGiven, "files in each folder", 0, UINT32_MAX);
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  // Both options were declared with UINT32_MAX as a limit, so narrowing them keeps their value.
  const auto folders = static_cast<std::uint32_t>(foldersGiven), files = static_cast<std::uint32_t>(filesGiven);
  const bool temporary = dirArg.empty();
  const fs::path base =
      temporary ? fs::temp_directory_path() / fmt::format("unsynced_walk_bench.{}", ::getpid()) : fs::path(dirArg);
  // Starts from an empty folder, since files left by an earlier run would have no stored node.
  // This erases what a folder given with --dir holds too, and that folder is kept after the run.
  fs::remove_all(base);
  fs::create_directories(base);
  ::setenv("LOCALAPPDATA", (base / "appdata").c_str(), 1);

  auto store = MakeTree(base, folders, files);
  if (!store) {
    fmt::print(stderr, "{}\n", store.error().message());
    return 1;
  }
  const std::string root = (base / "sync").string();
  // Each folder counts itself and its files: 1,000 * (49 + 1) = 50,000. The root and the tag file
  // are not included.
  const std::size_t entries = static_cast<std::size_t>(folders) * (files + 1);

  // The plain walk: every folder listed, every entry examined, nothing looked up.
  auto start = Clock::now();
  // Counts whatever ReadDir lists, so the tag file, which has no stored node, can put this above
  // entries.
  std::size_t seen = 0;
  std::vector<std::string> todo{root};
  while (!todo.empty()) {
    // Taken out of the vector before the loop below pushes subfolders, which may move the vector's
    // elements.
    std::string dir = std::move(todo.back());
    todo.pop_back();
    auto listed = zx::platform::fs::ReadDir(dir);
    if (!listed) break;
    for (const auto& e : *listed) {
      ++seen;
      if (e.is_dir) todo.push_back(zx::platform::fs::Join(dir, e.name));
    }
  }
  const auto plain = Clock::now() - start;

  auto& s = **store;
  start = Clock::now();
  // Paths and children are answered from the store, so its reads are part of the measured time.
  // The two sync type callbacks return constants and add no lookup.
  auto found = zx::filesync::getUnsyncedLocalChanges(
      root, Numbered(1, 9), nullptr, [&](std::string_view p) { return s.GetNodeFromPath(p); },
      [&](const ID& id) { return s.GetNodeChildren(id); },
      [](const ID&) { return std::pair<zx::collection::SyncType, zx::Status>{zx::collection::SyncType::ON, {}}; },
      [](const ID&) { return std::pair{zx::collection::SyncType::UNKNOWN, false}; }, true, "bench", "bench");
  const auto walk = Clock::now() - start;
  (void)s.Close();
  if (temporary) fs::remove_all(base);
  // Disk and store were built to match, so even one event means that the time doesn't stand for a
  // clean walk, and no rate is printed.
  if (!found.err || !found.changes.Events.empty()) {
    fmt::print(stderr, "the walk failed or found {} unsynced items\n", found.changes.Events.size());
    return 1;
  }
  // The rate is based on stored entries, the ratio on the two times alone: 0.5 s for 50,000
  // entries is 100,000 entries/s, and beside a plain walk of 0.2 s it is 2.50 times.
  fmt::print("{} stored entries: unsynced walk {:.0f} entries/s ({:.3f} s); plain directory walk of {} entries "
             "{:.3f} s; {:.2f} times the plain walk (goal: at most 3)\n",
             entries, entries / Seconds(walk), Seconds(walk), seen, Seconds(plain), Seconds(walk) / Seconds(plain));
  return 0;
}
