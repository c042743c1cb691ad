// Folder population in the demo user's world: a server folder made through the daemon, its many
// entries put into the collection-server stand-in's store at once (sealed with the folder's key,
// as a client of the user would), listed once through the cloud-files driver while the provider
// answers the request with the first page and creates the others out of band; its rate printed
// beside the rate of the same pages (5000 entries each) fetched from the daemon's
// "/browse/dir/paginated" alone in the same run (goal: at least 50 %).
//
//   provider_populate_bench [entries]   (20000 when not given)

#include <atomic>
#include <span>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/collection/id.hpp"
#include "drive/filesync_daemon/collection/key_dispatch.hpp"
#include "platform/cfapi/driver.hpp"
#include "provider/drive_interface/callback/handler.hpp"
#include "provider/drive_interface/callback/population.hpp"
#include "standins/collection_server/collection_store.hpp"
#include "tests/provider/world.hpp"

namespace {

namespace cf = zx::platform::cfapi;
namespace skyfold = zx::skyfold;
using Clock = std::chrono::steady_clock;
using zx::bench::Fail;
using zx::bench::Seconds;

// The product's materializer, timing the platform's share: the records written as placeholders.
class TimedMaterializer final : public skyfold::callback::MaterializerI {
 public:
  // Timed like TransferPlaceholders: between them the two calls write the first page and the
  // out-of-band ones, so platform() covers both.
  zx::Status CreatePlaceholders(const std::string& folder, std::span<skyfold::cldapi::CreatePlaceHolderInfo> infos,
                                const zx::log::Entry& log) override {
    return timed([&] { return inner_.CreatePlaceholders(folder, infos, log); });
  }
  // Passed on untimed, so its cost counts in the whole listing but not in the platform's share.
  zx::Status DisablePopulationOnDemand(const std::string& folder) override {
    return inner_.DisablePopulationOnDemand(folder);
  }
  int PageSize() const override { return inner_.PageSize(); }
  zx::Status TransferPlaceholders(const skyfold::cldapi::CbKeys& keys,
                                  std::span<skyfold::cldapi::CreatePlaceHolderInfo> infos, std::int64_t total,
                                  std::uint32_t processed, skyfold::callback::NTSTATUS status,
                                  const zx::log::Entry& log) override {
    return timed([&] { return inner_.TransferPlaceholders(keys, infos, total, processed, status, log); });
  }
  Clock::duration platform() const { return Clock::duration(platform_.load()); }

 private:
  template <class F>
  zx::Status timed(F&& call) {
    const auto t0 = Clock::now();
    auto result = call();
    // Added whether the call succeeded or not. Calls that overlap on different threads each add
    // their full time, so the sum can exceed the wall time of the listing.
    platform_ += (Clock::now() - t0).count();
    return result;
  }
  skyfold::callback::Materializer inner_;
  // Holds the raw tick count because std::atomic has no += for a duration; platform() turns the
  // count back into one.
  std::atomic<Clock::rep> platform_{0};
};

// A test fixture driven by hand: run() calls SetUp and TearDown itself, and the empty TestBody
// only makes the class instantiable.
struct Bench : skyfold::testing::ProviderWorld {
  void TestBody() override {}
  int run(std::size_t entries);

 private:
  // `entries` folders in "Big", straight into the stand-in's store.
  zx::Status seed(const skyfold::cldapi::EntryInfoRequest& folder, std::size_t entries);
  // Every page of the folder straight from the daemon: the time and the entries listed.
  zx::Result<std::pair<Clock::duration, std::size_t>> plainPages(const skyfold::cldapi::EntryInfoRequest& folder);
};

// Needs the folder already made on the server, as its id becomes each child's parent and selects
// the key the names are sealed with. An error returns before AddDirs, so a failed seed adds no
// entries.
zx::Status Bench::seed(const skyfold::cldapi::EntryInfoRequest& folder, std::size_t entries) {
  auto coll = second->FetchDefaultCollection();
  if (!coll) return zx::fail(coll.error());
  const zx::collection::ID collID((*coll)->GetID()), big(folder.Info.EntryUUID);
  using CollectionOf = zx::Result<std::shared_ptr<const zx::collection::CollectionI>>;
  // The callback answers with the default collection whatever id it is asked for, which suffices
  // as the folder is looked up in that collection.
  auto keys =
      second->FetchParentAndKeys(collID, big, [c = *coll](const zx::collection::ID&) -> CollectionOf { return c; });
  if (!keys) return zx::fail(keys.error().wrap("the folder's key"));
  std::vector<::collection::FSMessage_Dir> children(entries);
  std::vector<std::string> names;
  names.reserve(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    children[i].set_id(zx::collection::NewID()->str());
    children[i].set_parent_id(big.str());
    children[i].set_version(zx::collection::NewVer()->str());
    // Entry 42 becomes "entry-00042"; the width is a minimum, so entry 123456 keeps its six digits
    // and the names stay unique.
    auto name =
        zx::collection::EncryptFilename(keys->ParentKey, fmt::format("entry-{:05}", i), skyfold::testing::kDemoUser);
    if (!name) return zx::fail(name.error());
    names.push_back(std::move(*name));
  }
  server->Collections().AddDirs(collID.str(), children, names);
  return {};
}

// Follows the daemon's cursor from page to page, with one request id for them all. With 20000
// entries in pages of 5000, listed goes 5000, 10000, 15000, 20000, and the fourth page ends the
// loop without an extra request.
zx::Result<std::pair<Clock::duration, std::size_t>> Bench::plainPages(const skyfold::cldapi::EntryInfoRequest& folder) {
  const auto start = Clock::now();
  skyfold::drivetype::BrowseCursor cursor;
  std::size_t listed = 0;
  const std::string requestID = skyfold::callback::ensureRequestID("");
  for (;;) {
    auto page = user->DriveFuncs.BrowseDir(zx::Context(), userInfo->UserID, path("Big"), folder, daemonAddr(), cursor,
                                           skyfold::callback::kMaterializerPageSize, requestID);
    if (!page) return zx::fail(page.error());
    listed += page->Entries.size();
    // The empty-page test ends the loop when the daemon's total is higher than what it delivers;
    // the count alone would then never be reached.
    if (listed >= page->TotalCount || page->Entries.empty()) break;
    cursor = {page->NextSeq, page->NextSubseq};
  }
  return std::pair{Clock::now() - start, listed};
}

int Bench::run(std::size_t entries) {
  SetUp();
  if (HasFailure()) return Fail("the world did not start");
  user->Telemetry = skyfold::telemetry::NewCollector(true);
  user->SetConnectionKey(connectionKey);

  const auto folder = serverFolder("Big", userInfo->RootDirUUID);
  // Filled before the placeholder exists and before the handler starts, so the listing finds the
  // complete folder.
  if (auto seeded = seed(folder, entries); !seeded) {
    return Fail("the folder was not filled: " + seeded.error().message());
  }
  auto made = skyfold::placeholder::CreateAPlaceholder(syncRoot(), {.EntryInfo = folder, .RelativeName = "Big"}, {});
  if (!made) return Fail("no placeholder: " + made.error().message());

  // run() waits on this for the handler's word; asking the driver earlier could find nobody ready
  // to answer.
  zx::Channel<std::monostate> ready{0};
  auto materializer = std::make_shared<TimedMaterializer>();
  // The task borrows user and ready by reference, so the join has to come before either goes out
  // of scope.
  std::thread handlerTask(
      [&] { skyfold::callback::RunCallbackHandler(*user, ready, {skyfold::callback::WithMaterializer(materializer)}); });
  (void)ready.receive();

  // The plain pages first and last, so that neither side alone gets a warm daemon.
  auto plainBefore = plainPages(folder);
  const auto start = Clock::now();
  const auto hr = cf::driver::Populate(path("Big"));
  // Populate returning is not the end of the work, as later pages are created out of band; the
  // tracker's TransferDone is what marks the whole folder as delivered.
  const bool done = zx::testing::WaitFor(
      [&] { return user->DirStateTracker->Load(path("Big")) == skyfold::usercontext::TransferState::TransferDone; },
      std::chrono::minutes(10));
  const auto populated = Clock::now() - start;
  auto plainAfter = plainPages(folder);
  // Results are checked only after cancel and join, since returning with a joinable std::thread
  // would terminate the program.
  handler.cancel();
  handlerTask.join();
  // A wait that ran out after a successful Populate prints 0x0 here.
  if (hr != 0 || !done) return Fail(fmt::format("the listing failed: 0x{:x}", static_cast<std::uint32_t>(hr)));
  for (const auto* plain : {&plainBefore, &plainAfter})
    if (!*plain) return Fail("the plain pages failed: " + plain->error().message());
  auto listed = zx::platform::fs::ReadDir(path("Big"));
  if (!listed || listed->size() != entries) {
    return Fail(fmt::format("{} placeholders for {} entries", listed ? listed->size() : 0, entries));
  }

  // The faster plain walk is the yardstick, which makes the ratio the stricter of the two.
  const auto plain = std::min(plainBefore->first, plainAfter->first);
  const double n = static_cast<double>(entries);
  // For example, 20000 entries listed in 4 s give 5000 entries/s; plain pages in 2 s give 10000,
  // and the ratio prints as 50 %.
  const double providerRate = n / Seconds(populated), plainRate = n / Seconds(plain);
  fmt::print("folder: {} entries in pages of {}, load {}\n", entries, skyfold::callback::kMaterializerPageSize,
             zx::bench::LoadAverage());
  fmt::print("listed through the driver:         {:>10.0f} entries/s ({:.2f} s)\n", providerRate, Seconds(populated));
  fmt::print("  of which the platform's creation: {:.2f} s\n", Seconds(materializer->platform()));
  fmt::print("pages from /browse/dir/paginated:  {:>10.0f} entries/s ({:.2f} s)\n", plainRate, Seconds(plain));
  fmt::print("ratio: {:.0f} % (goal: at least 50 %)\n", providerRate / plainRate * 100);
  TearDown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t entries = 20000;
  zx::bench::Args commandLine("A large server folder listed through the cloud-files driver, beside its pages from the daemon alone");
  commandLine.Number("entries", entries, "entries in the folder");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  Bench bench;
  return bench.run(entries);
}
