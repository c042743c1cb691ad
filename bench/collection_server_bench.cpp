// The collection-server stand-in alone, as its collection grows: creates, updates and listing
// pages per second in a folder of each size, from 4 clients of one user over loopback, printed
// beside the rate of a request the stand-in answers without looking at the collection (the
// limit of the clients and the connection on this machine). The cost of a request must not
// follow the collection's size (goal: the rates at the largest size within 1.3 x of the smallest).
//
//   collection_server_bench [entries ...]   (1000 100000 when not given)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace {

namespace csclient = zx::csclient;
using Clock = std::chrono::steady_clock;
using csclient::testing::NewTestID;
using csclient::testing::NewTestVer;
using zx::bench::Fail;
using zx::bench::Seconds;

constexpr std::size_t kClients = 4;
constexpr std::size_t kTimedCalls = 2000;
const std::string kUser = "alice@example.test";

struct Bench : csclient::testing::StandInCollectionWithBlocks {
  void TestBody() override {}
  int run(const std::vector<std::size_t>& sizes);

 private:
  // Runs calls [from, to) of `call` spread over the clients; the calls per second, or 0 when
  // one failed.
  double spread(std::size_t from, std::size_t to, const std::function<bool(csclient::Client&, std::size_t)>& call);
  bool create(csclient::Client& c, std::size_t i);

  std::vector<std::shared_ptr<csclient::Client>> clients;
  csclient::SigningKeys readKeys;
  std::vector<std::pair<zx::collection::ID, std::string>> made;  // id and version, by index
  std::mutex madeMu;
};

double Bench::spread(std::size_t from, std::size_t to,
                     const std::function<bool(csclient::Client&, std::size_t)>& call) {
  std::atomic<std::size_t> next{from};
  std::atomic<bool> failed{false};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (auto& c : clients)
    threads.emplace_back([&, client = c.get()] {
      for (std::size_t i; !failed && (i = next++) < to;)
        if (!call(*client, i)) failed = true;
    });
  for (auto& t : threads) t.join();
  if (failed) return 0;
  return static_cast<double>(to - from) / Seconds(Clock::now() - t0);
}

bool Bench::create(csclient::Client& c, std::size_t i) {
  auto id = NewTestID();
  auto v = NewTestVer();
  auto f = c.CreateFile(collID.view(), writeKeys, root.view(), rootKey, "", fmt::format("f{:07}", i), id.view(),
                        v.view(), {}, "2026-12-19T10:00:00");
  if (!f) return fmt::print(stderr, "create: {}\n", f.error().message()), false;
  std::lock_guard lock(madeMu);
  if (made.size() <= i) made.resize(i + 1);
  made[i] = {id, v.str()};
  return true;
}

int Bench::run(const std::vector<std::size_t>& sizes) {
  zx::logging::StandardLogger().SetOutput(nullptr, true);
  SetUp();
  if (HasFatalFailure() || !alice) return Fail("stand-in did not start");
  for (std::size_t k = 0; k < kClients; ++k) clients.push_back(connect(kUser));
  readKeys = *csclient::ReadSignature(*keys);

  auto plain = [&](csclient::Client& c, std::size_t) {
    ::collection::FSRequest r;
    r.set_api_version(c.GetAPIVersion());
    r.set_method(::collection::FETCH_FILE);
    r.set_collection_id(collID.str());
    r.mutable_fetch()->set_id(NewTestID().str());
    auto m = c.Call(r, readKeys);
    if (m.status() == ::collection::NOT_FOUND) return true;
    fmt::print(stderr, "fetch: status {}\n", static_cast<int>(m.status()));
    return false;
  };
  std::vector<double> creates;
  std::size_t have = 0;
  for (auto size : sizes) {
    if (have < size && spread(have, size, [&](auto& c, auto i) { return create(c, i); }) == 0)
      return Fail("filling the folder failed");
    have = size;
    const std::string load = zx::bench::LoadAverage();
    const double limit = spread(0, kTimedCalls, plain);
    const double createRate = spread(have, have + kTimedCalls, [&](auto& c, auto i) { return create(c, i); });
    have += kTimedCalls;
    // Updates of files spread over the folder, each from the version the last one left.
    const double updateRate = spread(0, kTimedCalls, [&](csclient::Client& c, std::size_t i) {
      const std::size_t at = i * (have / kTimedCalls);
      auto v = NewTestVer();
      std::pair<zx::collection::ID, std::string> file;
      {
        std::lock_guard lock(madeMu);
        file = made[at];
      }
      auto u = c.UpdateFile(collID.view(), writeKeys, file.first.view(), file.second, v.view(), {}, "");
      if (!u) return fmt::print(stderr, "update: {}\n", u.error().message()), false;
      std::lock_guard lock(madeMu);
      made[at].second = v.str();
      return true;
    });
    // Pages of 100 entries from a cursor in the middle of the folder.
    const double pageRate = spread(0, kTimedCalls / 4, [&](csclient::Client& c, std::size_t) {
      ::collection::FSRequest r;
      r.set_api_version(c.GetAPIVersion());
      r.set_method(::collection::FETCH_DIR_ENTRIES);
      r.set_collection_id(collID.str());
      r.set_seq((std::uint64_t{1} << 40) + have / 2);
      r.mutable_fetch()->set_id(root.str());
      r.mutable_fetch()->set_limit(100);
      auto m = c.Call(r, readKeys);
      if (m.status() == ::collection::OK && m.dir_entries_size() == 100) return true;
      fmt::print(stderr, "page: status {} with {} entries\n", static_cast<int>(m.status()), m.dir_entries_size());
      return false;
    });
    if (createRate == 0 || updateRate == 0 || pageRate == 0) return Fail("a timed call failed");
    creates.push_back(createRate);
    fmt::print("{:7} entries: {:7.0f} creates/s  {:7.0f} updates/s  {:7.0f} pages/s   (answered without the "
               "collection: {:7.0f} requests/s; load average {})\n",
               size, createRate, updateRate, pageRate, limit, load);
  }
  if (creates.size() > 1)
    fmt::print("creates/s at the smallest size / at the largest: {:4.2f} (goal: at most 1.3)\n",
               creates.front() / creates.back());
  clients.clear();
  TearDown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  zx::bench::Args commandLine("The collection-server stand-in's creates, updates and listing pages as its folder grows");
  commandLine.Numbers("entries", sizes, "sizes of the folder (1000 100000 when not given)");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  if (sizes.empty()) sizes = {1000, 100000};
  std::sort(sizes.begin(), sizes.end());
  Bench b;
  return b.run(sizes);
}
