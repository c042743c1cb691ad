// The export store's cost per exported item (isDone, then markDone) in a store that already
// holds 1,000 rows and in one that holds 200,000, measured in the same run; the goal is at most
// twice the time per item in the larger store.
//
//   export_store_bench [--dir <folder>] [--items <n>]   (a temporary folder, 500 items)

#include <stdlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "drive/filesync_daemon/ediscovery/export_store.hpp"

namespace {

namespace fs = std::filesystem;
namespace ediscovery = zx::ediscovery;
using zx::collection::ID;
using zx::collection::Version;
using Clock = std::chrono::steady_clock;

template <class Bytes>
Bytes Numbered(std::uint64_t n, std::uint8_t tag) {
  std::array<std::uint8_t, Bytes::kSize> b{};
  b[0] = tag;
  for (int i = 0; i < 8; ++i) b[Bytes::kSize - 1 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return Bytes(b);
}

const ID kColl = Numbered<ID>(1, 9);
const std::string kUser = "member@example.test";

// The store of a new drop folder, filled with `rows` recorded items in one transaction.
zx::Status Fill(const fs::path& dropDir, std::uint64_t rows) {
  fs::create_directories(dropDir);
  auto store = ediscovery::newExportStore(dropDir.string());
  if (!store) return zx::fail(store.error());
  (*store)->close();
  SQLite::Database db((dropDir / std::string(ediscovery::kJobDBName)).string(), SQLite::OPEN_READWRITE);
  SQLite::Transaction tx(db);
  SQLite::Statement insert(db, "INSERT INTO entities (id, version, collid, uid) values (?, ?, ?, ?)");
  for (std::uint64_t i = 0; i < rows; ++i) {
    const ID id = Numbered<ID>(i, 1);
    const Version v = Numbered<Version>(i, 2);
    insert.bind(1, id.data(), static_cast<int>(id.size()));
    insert.bind(2, v.data(), static_cast<int>(v.size()));
    insert.bind(3, kColl.data(), static_cast<int>(kColl.size()));
    insert.bind(4, kUser);
    insert.exec();
    insert.reset();
  }
  tx.commit();
  return {};
}

// Seconds per item of isDone and markDone for `items` items that the store does not hold yet.
zx::Result<double> PerItem(const fs::path& dropDir, std::uint64_t items) {
  auto store = ediscovery::newExportStore(dropDir.string());
  if (!store) return zx::fail(store.error());
  const auto started = Clock::now();
  for (std::uint64_t i = 0; i < items; ++i) {
    const ID id = Numbered<ID>(i, 3);
    const Version v = Numbered<Version>(i, 4);
    auto done = (*store)->isDone(id, v, kColl, kUser);
    if (!done) return zx::fail(done.error());
    if (*done) return zx::fail("a new item reads as recorded");
    if (auto st = (*store)->markDone(id, v, kColl, kUser); !st) return zx::fail(st.error());
  }
  return zx::bench::Seconds(Clock::now() - started) / static_cast<double>(items);
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  std::size_t items = 500;
  zx::bench::Args commandLine("export store: isDone and markDone per item at two store sizes");
  commandLine.Text("--dir", dir, "working folder (a new temporary one when not given)")
      .Number("--items", items, "items recorded at each size");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;

  fs::path base = dir.empty() ? fs::temp_directory_path() / fmt::format("export_store_bench.{}", ::getpid()) : fs::path(dir);
  fs::remove_all(base);
  double perItem[2] = {};
  const std::uint64_t sizes[2] = {1'000, 200'000};
  for (int i = 0; i < 2; ++i) {
    const fs::path drop = base / fmt::format("drop{}", sizes[i]);
    if (auto st = Fill(drop, sizes[i]); !st) return zx::bench::Fail(st.error().message());
    auto t = PerItem(drop, items);
    if (!t) return zx::bench::Fail(t.error().message());
    perItem[i] = *t;
    fmt::print("{:>7} rows: {:.1f} us per item (isDone + markDone)\n", sizes[i], perItem[i] * 1e6);
  }
  const double ratio = perItem[1] / perItem[0];
  fmt::print("200,000 / 1,000 rows: {:.2f}x (goal: at most 2x) {}\n", ratio, ratio <= 2.0 ? "met" : "NOT met");
  if (dir.empty()) fs::remove_all(base);
  return 0;
}
