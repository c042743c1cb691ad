// Lists one large directory of a protocol-1 and of a protocol-2 collection page by page through
// BrowseDirPaginated, as the provider populates a folder, for a user brought up against the
// stand-ins over loopback. Printed beside it, in the same run and on the same directory: the bare
// cost of the same pages (FETCH_DIR and FETCH_DIR_ENTRIES, then ParseEntries alone; goal: the
// operation at most 1.3 times that) and the raw snapshot read of the directory's tree.
//
//   browse_bench [entries]   (5000 when not given; pages of 500)

#include <chrono>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "drive/filesync_daemon/collection/parse_entries.hpp"
#include "drive/filesync_daemon/collection/symmetric_key.hpp"
#include "drive/filesync_daemon/webfetch/browse.hpp"
#include "drive/filesync_daemon/webfetch/user_fixture.hpp"

namespace {

namespace collection = zx::collection;
namespace csclient = zx::csclient;
namespace webfetch = zx::webfetch;
using Clock = std::chrono::steady_clock;
using collection::ID;
using zx::bench::Fail;
using zx::bench::Seconds;

constexpr std::size_t kPage = 500;
constexpr int kRounds = 3;

// The provider's page of a folder (the route's defaults), from the start.
csclient::FetchDirParams providerPage() {
  csclient::FetchDirParams p;
  p.Limit = static_cast<std::int64_t>(kPage);
  p.IncludeTotal = true;
  p.IncludePath = true;
  p.IncludeIsFavorite = true;
  p.LoadSyncStatus = true;
  p.IncludeTransactionFields = true;
  return p;
}

// One page from the cursor in the parameters, which it moves on: how many entries it listed and
// whether more follow.
struct Listed {
  std::size_t entries = 0;
  bool more = false;
};
using PageFunc = std::function<zx::Result<Listed>(csclient::FetchDirParams&)>;

// Pages through the listing from the start; the best of the rounds, in seconds.
double bestOf(const PageFunc& page, std::size_t& listed) {
  double best = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto params = providerPage();
    listed = 0;
    const auto t0 = Clock::now();
    for (bool more = true; more;) {
      auto n = page(params);
      if (!n) {
        fmt::print(stderr, "{}\n", n.error().message());
        break;
      }
      listed += n->entries;
      more = n->more && n->entries > 0;
    }
    const double took = Seconds(Clock::now() - t0);
    if (round == 0 || took < best) best = took;
  }
  return best;
}

struct Bench : webfetch::testing::BroughtUpUser {
  void TestBody() override {}

  int run(std::size_t entries) {
    SetUp();
    if (HasFatalFailure()) return Fail("the stand-ins or the user did not come up");
    int rc = measure("protocol 1", dc(), root(), entries);
    if (rc == 0) {
      auto v2 = newV2("Team");
      if (!v2) return Fail("no protocol-2 collection");
      rc = measure("protocol 2", v2->GetID(), v2->RootNodeID(), entries);
    }
    TearDown();
    return rc;
  }

 private:
  // A directory under parent holding `entries` folders, put into the stand-in at once.
  ID bigDirectory(const ID& collID, const ID& parent, std::size_t entries) {
    const ID big = *collection::NewID();
    const auto dirKey = *collection::NewFileKey(user->UID());
    createDirWithKey(collID, parent, "Big", big, *collection::NewVer(), dirKey);
    std::vector<::collection::FSMessage_Dir> children(entries);
    std::vector<std::string> names;
    names.reserve(entries);
    for (std::size_t i = 0; i < entries; ++i) {
      children[i].set_id(collection::NewID()->str());
      children[i].set_parent_id(big.str());
      children[i].set_version(collection::NewVer()->str());
      names.push_back(*collection::EncryptFilename(dirKey, fmt::format("folder {}", i), user->UID()));
    }
    standIn->Collections().AddDirs(collID.str(), children, names);
    return big;
  }

  int measure(const char* what, const ID& collID, const ID& parent, std::size_t entries) {
    const ID big = bigDirectory(collID, parent, entries);
    auto coll = user->Collection(collID);
    if (!coll) return Fail(coll.error().message());
    const auto keys = (*coll)->GetKeys();
    const auto* v2 = collection::ToV2(**coll);
    // The keys that open the big directory's entries: the collection's, or its root node's.
    const collection::ReaderKeysI* readerKeys = keys.get();
    if (v2) readerKeys = v2->ACLTree.at(v2->RootNodeID()).Keys.get();

    std::size_t viaOperation = 0, bare = 0, snapshotted = 0;
    const double operation = bestOf([&](csclient::FetchDirParams& p) -> zx::Result<Listed> {
      auto page = webfetch::BrowseDirPaginated(*user, {}, {collID, big, p});
      if (!page) return zx::fail(page.error());
      p.Seq = page->Seq;
      p.Subseq = static_cast<std::int64_t>(page->Subseq);
      return Listed{page->Entries.size(), page->Entries.size() == kPage};
    }, viaOperation);
    const double bareCost = bestOf([&](csclient::FetchDirParams& p) -> zx::Result<Listed> {
      auto page = v2 ? ws->FetchDirV2Paginated(collID, big, keys->AccessKey(-1), p)
                     : ws->FetchDirPaginated(collID, big, keys->ReaderKey(-1), p);
      if (!page) return zx::fail(page.error());
      auto parsed = collection::ParseEntries(page->first, **coll, *readerKeys, false, user->UID());
      if (!parsed) return zx::fail(parsed.error());
      p.Seq = static_cast<std::uint64_t>(page->second.Seq);
      p.Subseq = page->second.Subseq;
      return Listed{parsed->size(), parsed->size() == kPage};
    }, bare);
    const double snapshot = bestOf([&](csclient::FetchDirParams& p) -> zx::Result<Listed> {
      auto page = ws->SnapshotPage(collID, big, {p.Seq, static_cast<std::uint64_t>(p.Subseq)}, *keys, false, false,
                                   true, kPage);
      if (!page) return zx::fail(page.error());
      p.Seq = (*page)->cursor_seq();
      p.Subseq = static_cast<std::int64_t>((*page)->cursor_subseq());
      return Listed{static_cast<std::size_t>((*page)->dirs_size() + (*page)->files_size() + (*page)->links_size()),
                    (*page)->has_more()};
    }, snapshotted);
    if (viaOperation != entries || bare != entries)
      return Fail(fmt::format("{}: listed {} and {} of {} entries", what, viaOperation, bare, entries));

    fmt::print("{}: {} entries in pages of {}\n", what, entries, kPage);
    fmt::print("  BrowseDirPaginated        {:8.1f} ms  {:9.0f} entries/s\n", operation * 1e3, entries / operation);
    fmt::print("  bare pages + ParseEntries {:8.1f} ms  {:9.0f} entries/s  (operation / bare: {:.2f}, goal <= 1.3)\n",
               bareCost * 1e3, entries / bareCost, operation / bareCost);
    fmt::print("  raw snapshot read         {:8.1f} ms  {:9.0f} nodes/s\n", snapshot * 1e3, snapshotted / snapshot);
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 5000;
  zx::bench::Args commandLine("Lists one large directory page by page through BrowseDirPaginated, beside the bare cost of its pages");
  commandLine.Number("entries", entries, "entries in the directory");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  Bench bench;
  return bench.run(entries);
}
