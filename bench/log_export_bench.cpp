// Names 1000 drive-action entries of a protocol-2 collection, as the activity-log export does,
// through the stand-ins over loopback: once with the collection fetched once for the page (how
// the export runs) and once fetched again for every entry, in the same run; prints entries/s
// of both and their ratio (goal: at least 5).
//
//   log_export_bench [entries]   (1000 when not given)

#include <chrono>
#include <cstdlib>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "drive/filesync_daemon/activitylogs/decrypt_logs.hpp"
#include "drive/filesync_daemon/ediscovery/log_export.hpp"
#include "drive/filesync_daemon/ediscovery/test_export.hpp"

namespace {

namespace ediscovery = zx::ediscovery;
using Clock = std::chrono::steady_clock;
using zx::bench::Fail;
using zx::bench::Seconds;
using zx::ediscovery::testing::kAdmin;
using zx::ediscovery::testing::kBob;

struct Bench : ediscovery::testing::ExportFixture {
  void TestBody() override {}

  int run(std::size_t count) {
    SetUp();
    if (HasFatalFailure()) return Fail("the stand-ins did not come up");
    zx::collection::PermissionKeys teamKeys;
    auto team = bobsV2("Team", teamKeys);
    if (!team) return Fail("no protocol-2 collection");
    std::vector<zx::activitylogs::LogEntry> entries;
    for (std::size_t i = 0; i < count; ++i) {
      nlohmann::json node{{"id", zx::csclient::testing::NewTestID().UUID()}, {"type", "FILE"}};
      auto raw = sealed(teamKeys, payload(kBob, "move_file", "drive", nlohmann::json::array(), {{"nodes", nlohmann::json::array({node})}}),
                        "2024-05-01 07:08:09.120000");
      auto e = zx::activitylogs::DeserializeLogEntry(teamKeys.LogViewerKeys, raw, kAdmin);
      if (!e) return Fail("an entry did not open: " + e.error().message());
      entries.push_back(std::move(*e));
    }

    auto name = [&](bool perPage) {
      auto t0 = Clock::now();
      ediscovery::pageCollections page;
      for (auto e : entries) {
        ediscovery::pageCollections own;
        (void)ediscovery::ediscoveryAddFileNamesUsingMetadata(*admin, teamKeys, team->GetID(), "Unavailable", e,
                                                              perPage ? page : own);
      }
      return static_cast<double>(entries.size()) / Seconds(Clock::now() - t0);
    };
    const double perEntry = name(false);
    const double perPage = name(true);
    fmt::print("log_export_bench: {} drive entries of a protocol-2 collection\n", entries.size());
    fmt::print("  collection fetched once per page:  {:10.0f} entries/s\n", perPage);
    fmt::print("  collection fetched for each entry: {:10.0f} entries/s\n", perEntry);
    fmt::print("  ratio: {:.1f}x (goal: at least 5x)\n", perPage / perEntry);
    TearDown();
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 1000;
  zx::bench::Args commandLine("Names drive-action entries as the activity-log export does, the collection fetched once and per entry");
  commandLine.Number("entries", entries, "entries named");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  Bench bench;
  return bench.run(entries);
}
