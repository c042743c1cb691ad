// Applies 100,000 files to a new node store in one transaction (UpsertNode, then UpdateFile),
// once all under one folder and once spread over 1,000 folders, and prints the rate beside a
// baseline measured in the same run: the same records through the same codec, stored with
// plain puts of the key-value layer and no hierarchy upkeep beyond one child set per folder.
//
//   node_store_bench [--dir <folder>] [--files <n>]   (a temporary folder, 100000 files)

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "common/kv/store.hpp"
#include "drive/filesync_daemon/appdata/codec.hpp"
#include "drive/filesync_daemon/appdata/sync_store.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/fsutil/fsutil.hpp"
#include "drive/filesync_daemon/fsutil/linkinfo.hpp"
#include "drive/filesync_daemon/osutil/osutil.hpp"
#include "bench/store_ids.hpp"

namespace {

namespace appdata = zx::appdata;
namespace collection = zx::collection;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using appdata::ID;

using zx::bench::kDir;
using zx::bench::kFile;
using zx::bench::Numbered;

double PerSecond(std::size_t n, Clock::duration d) { return static_cast<double>(n) / std::chrono::duration<double>(d).count(); }

// One way to spread the files; main measures both the store and the baseline for each layout, so
// the two rates it compares cover the same tree.
struct Layout {
  const char* name;
  std::uint32_t folders;  // 0: every file directly under the root
};

// The parent of file i: the root, or one of the folders in turn.
ID ParentOf(const Layout& layout, const ID& root, std::uint32_t i, std::uint32_t files) {
  // Neighbouring files share a folder: 100,000 files over 1,000 folders gives a quotient of 100,
  // so files 0 to 99 go to folder 0 and file 250 to folder 2. The test for 0 folders must come
  // first, as the division would otherwise be by zero.
  if (layout.folders == 0) return root;
  return Numbered(i / (files / layout.folders), 2);
}

// Builds a sync root and an empty store outside the timed span, then times one transaction from
// Begin to Finish. A failing step returns its error instead of a rate.
zx::Result<double> StoreRate(const fs::path& base, const Layout& layout, std::uint32_t files) {
  fs::path syncRoot = base / "sync";
  fs::create_directories(syncRoot);
  // The second argument of Numbered separates the kinds: 9 for the collection, 1 for the root, 2
  // for folders and 3 for files, so folder 5 and file 5 are not requested with the same pair.
  ID collID = Numbered(1, 9), rootID = Numbered(0, 1);
  // The tag file names the same collection id that coll carries below.
  auto tag = zx::fsutil::EncodeLinkInfo({collID, Numbered(7, 9)});
  if (!tag) return zx::fail(tag.error());
  FILE* f = std::fopen((syncRoot / std::string(zx::fsutil::kTagFileName)).c_str(), "wb");
  if (f == nullptr) return zx::fail("cannot write the tag file");
  std::fwrite(tag->data(), 1, tag->size(), f);
  // stdio may hold the bytes in its buffer until the close, so the file is closed before the store
  // is opened on this folder.
  std::fclose(f);

  collection::CollectionV2 coll;
  coll.Attributes.ID = collID;
  coll.EffectiveRootDir.ID = rootID;
  coll.EffectiveRootDir.TrueRoot = true;
  auto store = appdata::NewSyncStore((base / "data").string(), "bench", "bench-device", coll, syncRoot.string());
  if (!store) return zx::fail(store.error());
  collection::Version v;

  auto start = Clock::now();
  auto tx = (*store)->Begin();
  if (!tx) return zx::fail(tx.error());
  // The folders go in ahead of the files that name them as parents. With 0 folders the loop does
  // nothing and the files hang from rootID.
  for (std::uint32_t d = 0; d < layout.folders; ++d) {
    appdata::StoreNode dir;
    dir.ID = Numbered(d, 2);
    dir.Name = fmt::format("folder {}", d);
    dir.FStype = kDir;
    if (auto s = (*tx)->UpsertNode(dir, rootID); !s) return zx::fail(s.error());
  }
  for (std::uint32_t i = 0; i < files; ++i) {
    appdata::StoreNode node;
    node.ID = Numbered(i, 3);
    node.Name = fmt::format("file {}.txt", i);
    node.FStype = kFile;
    node.LastModificationDate = 1700000000;
    node.MaintainerID = rootID;
    node.FSNodeID = fmt::format("2049-0-{}", i);
    if (auto s = (*tx)->UpsertNode(node, ParentOf(layout, rootID, i, files)); !s) return zx::fail(s.error());
    if (auto s = (*tx)->UpdateFile(node.ID, zx::osutil::kEmptyHash, v, 1700000000, 0); !s) {
      return zx::fail(s.error());
    }
  }
  zx::Status ok;
  if (auto s = (*tx)->Finish(&ok); !s) return zx::fail(s.error());
  // The clock stops after Finish, so ending the transaction is counted, as Commit is in the
  // baseline; closing the store is not.
  auto took = Clock::now() - start;
  (void)(*store)->Close();
  // Only files are counted, though the folders' upserts are in the time too: 101,000 upserts in
  // the second layout count as 100,000 entries. The baseline divides the same way.
  return PerSecond(files, took);
}

// Writes the node and file records with direct puts, gathers the children of each parent in
// memory, and stores those sets at the end, all in one timed transaction.
zx::Result<double> BaselineRate(const fs::path& base, const Layout& layout, std::uint32_t files) {
  fs::create_directories(base);
  auto db = zx::kv::Store::Open((base / "plain.db").string());
  if (!db) return zx::fail(db.error());
  ID rootID = Numbered(0, 1);
  collection::Version v;
  auto start = Clock::now();
  auto tx = (*db)->Begin(true);
  if (!tx) return zx::fail(tx.error());
  auto nodes = tx->CreateBucket("node");
  auto fileRecords = tx->CreateBucket("file");
  auto hierarchy = tx->CreateBucket("hierarchy");
  if (!nodes || !fileRecords || !hierarchy) return zx::fail("cannot make the buckets");
  // Each set is encoded and written once, however many children it gains. Under one folder that is
  // a single set of 100,000 ids; over 1,000 folders it is 1,001 sets, the root's with 1,000
  // folders and 100 files in each of the others.
  std::unordered_map<ID, appdata::codec::IDSet> sets;
  for (std::uint32_t d = 0; d < layout.folders; ++d) {
    appdata::StoreNode dir{rootID, Numbered(d, 2), fmt::format("folder {}", d), kDir};
    if (auto s = nodes->Put(dir.ID.String(), appdata::codec::EncodeNode(dir)); !s) return zx::fail(s.error());
    sets[rootID].insert(dir.ID);
  }
  for (std::uint32_t i = 0; i < files; ++i) {
    appdata::StoreNode node;
    node.ID = Numbered(i, 3);
    // The parent is set in the record itself here, where StoreRate hands it to UpsertNode.
    node.ParentID = ParentOf(layout, rootID, i, files);
    node.Name = fmt::format("file {}.txt", i);
    node.FStype = kFile;
    node.LastModificationDate = 1700000000;
    node.MaintainerID = rootID;
    node.FSNodeID = fmt::format("2049-0-{}", i);
    if (auto s = nodes->Put(node.ID.String(), appdata::codec::EncodeNode(node)); !s) return zx::fail(s.error());
    appdata::StoreFile file{node.ID, v, std::string(zx::osutil::kEmptyHash)};
    if (auto s = fileRecords->Put(node.ID.String(), appdata::codec::EncodeFile(file)); !s) return zx::fail(s.error());
    sets[node.ParentID].insert(node.ID);
  }
  for (const auto& [parent, set] : sets) {
    if (auto s = hierarchy->Put(parent.UUID(), appdata::codec::EncodeIDSet(set)); !s) return zx::fail(s.error());
  }
  if (auto s = tx->Commit(); !s) return zx::fail(s.error());
  // The clock is read after Commit has succeeded, so the commit is part of the rate.
  return PerSecond(files, Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dirArg;
  std::size_t filesGiven = 100000;
  zx::bench::Args commandLine("Files applied to a new node store in one transaction, beside plain puts of the same records");
  // The lower bound of 1000 equals the larger folder count, which keeps the quotient in ParentOf
  // at 1 or more; the upper bound lets the count fit the 32-bit cast below.
  commandLine.Text("--dir", dirArg, "working folder (a new temporary one when not given)")
      .Number("--files", filesGiven, "files applied (spread over 1,000 folders in the second layout)", 1000, UINT32_MAX);
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  const auto files = static_cast<std::uint32_t>(filesGiven);
  bool temporary = dirArg.empty();
  // The process id in the name keeps runs going on at the same time in separate temporary folders.
  fs::path base = temporary ? fs::temp_directory_path() / fmt::format("node_store_bench.{}", ::getpid()) : fs::path(dirArg);
  fs::create_directories(base);
  // The user's data-protection key for the run stays with the run's files.
  ::setenv("LOCALAPPDATA", (base / "appdata").c_str(), 1);

  const Layout layouts[] = {{"under one folder", 0}, {"over 1,000 folders", 1000}};
  int failures = 0;
  for (const auto& layout : layouts) {
    fs::path runDir = base / fmt::format("{}-folders", layout.folders);
    // Clears what an earlier run with the same --dir left, so both rates are taken on new stores.
    fs::remove_all(runDir);
    auto rate = StoreRate(runDir / "store", layout, files);
    auto baseline = BaselineRate(runDir / "baseline", layout, files);
    // Both measurements have run by now. If either failed there is no ratio to print, so the
    // layout counts as a failure, the store's error is shown first, and the next layout still
    // runs.
    if (!rate || !baseline) {
      fmt::print(stderr, "{}: {}\n", layout.name, !rate ? rate.error().message() : baseline.error().message());
      ++failures;
      continue;
    }
    fmt::print("{} files {}: {:.0f} entries/s; baseline (plain puts, same codec) {:.0f} entries/s; {:.2f} of the baseline"
               " (goal: 50000 entries/s and 0.33 of the baseline)\n",
               files, layout.name, *rate, *baseline, *rate / *baseline);
  }
  // A folder given with --dir stays, with its run folders, for inspection.
  if (temporary) fs::remove_all(base);
  // The status tells only whether the measurements worked; a rate below the goal still exits with
  // 0.
  return failures == 0 ? 0 : 1;
}
