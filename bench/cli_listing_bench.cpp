// The remote listing against the stand-in server over loopback: a collection of 60,000 entries
// (12 pages) listed with printSnapshot, its entries/s printed beside the rate of the paging and
// name decryption alone over the same collection (goal: at least 80 %).
//
//   cli_listing_bench [entries]   (60000 when not given)

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <streambuf>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "drive/cli/cmd/remote_listing.hpp"
#include "drive/cli/cmd/snapshot_paging.hpp"
#include "drive/cli/list_node/list_node.hpp"
#include "drive/cli/list_node/test_snapshot_tree.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace {

namespace cmd = zx::cmd;
using Clock = std::chrono::steady_clock;
using zx::bench::Fail;
using zx::bench::Seconds;

constexpr std::size_t kFolders = 100;

// What the listing prints goes nowhere, so that the terminal does not set the pace.
struct NullBuffer : std::streambuf {
  int overflow(int c) override { return c; }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

struct Bench : zx::csclient::testing::StandInCollection {
  void TestBody() override {}

  int run(std::size_t entries) {
    SetUp();
    const int rc = measure(entries);
    TearDown();
    return rc;
  }

 private:
  int measure(std::size_t entries) {
    zx::cli::list_node::testing::SnapshotTree tree(*coll);
    std::vector<zx::collection::ID> folders;
    for (std::size_t d = 0; d < kFolders; ++d) folders.push_back(tree.dir(tree.root(), fmt::format("folder {}", d)));
    for (std::size_t f = 0; f + kFolders + 1 < entries; ++f)
      tree.file(folders[f % kFolders], fmt::format("file {}.bin", f));
    tree.put(*store);

    NullBuffer nothing;
    auto* out = std::cout.rdbuf(&nothing);
    double alone = 0, listed = 0;
    std::size_t listedEntries = 0;
    for (int round = 0; round < 3; ++round) {
      // Both sides are timed until their snapshot and maps are freed again.
      auto t0 = Clock::now();
      {
        auto snap = cmd::fetchSnapshotPages(*alice, *coll, std::nullopt, [](const std::string&) {});
        auto info = zx::cli::list_node::DecryptSnapColl(*alice, *coll, snap, "FILE, DIR, LINK");
        listedEntries =
            info.IDtoRelativePath.DirIDtoRelativePath.size() + info.IDtoRelativePath.FileIDtoRelativePath->size();
      }
      alone = std::max(alone, static_cast<double>(entries) / Seconds(Clock::now() - t0));

      auto opt = cmd::newPrinterOption("base64", "FILE, DIR, LINK", false, false, false);
      cmd::infoWriters writers{cmd::newListingStdoutWriter(), cmd::newListingStdoutWriter(),
                               cmd::newListingStdoutWriter()};
      t0 = Clock::now();
      cmd::printSnapshot(*alice, collID.UUID(), "", opt, writers, "http://127.0.0.1:2003", t0);
      writers.Close();
      listed = std::max(listed, static_cast<double>(entries) / Seconds(Clock::now() - t0));
    }
    std::cout.rdbuf(out);
    if (listedEntries != entries) return Fail(fmt::format("decrypted {} of {} entries", listedEntries, entries));
    fmt::print("collection of {} entries ({} folders), pages of 5000\n", entries, kFolders);
    fmt::print("  paging + DecryptSnapColl   {:10.0f} entries/s\n", alone);
    fmt::print("  printSnapshot              {:10.0f} entries/s   {:5.1f} % (goal: at least 80 %)\n", listed,
               100.0 * listed / alone);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 60000;
  zx::bench::Args commandLine("The remote listing of a large collection with printSnapshot, beside its paging and name decryption");
  commandLine.Number("entries", entries, "entries in the collection");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  zx::logging::StandardLogger().SetOutput(nullptr, false);
  Bench b;
  return b.run(entries);
}
