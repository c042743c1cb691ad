// The listing behind "/collection/list" for a user with many collections, as the daemon runs it
// (its keys through the crypto service, the collection server on loopback): the time of one
// listing per collection at each count, printed beside the time of one signed request that the
// server answers at once (two such requests a collection are the floor). The time per
// collection must not grow with their number (goal: at most 1.3 x from the smallest count to the
// largest).
//
//   collection_list_bench [collections ...]   (10 1000 when not given)

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "drive/cli/upload/test_world.hpp"
#include "drive/filesync_daemon/collection/collection.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/webfetch/collections.hpp"
#include "proto/collections.pb.h"

namespace {

using Clock = std::chrono::steady_clock;
using zx::bench::Fail;
using zx::bench::Seconds;

struct NoSubscriptions final : zx::webfetch::SubscriptionChecker {
  bool IsSubscribedTo(const zx::collection::ID&) const override { return false; }
};

struct Bench : zx::cli::upload::testing::UploadWorld {
  void TestBody() override {}
  int run(const std::vector<std::size_t>& counts);
};

int Bench::run(const std::vector<std::size_t>& counts) {
  zx::logging::StandardLogger().SetOutput(nullptr, true);
  SetUp();
  if (HasFatalFailure()) return Fail("stand-ins did not start");
  const std::string user = zx::cli::upload::testing::kUser;
  auto c = ws();
  if (!c || !defaultCollection()) return Fail("no client");
  auto userKey = uks->GetUserKey(user, user);
  std::string deviceID;
  for (const auto& u : uks->GetAvailableUsers())
    if (u.UserID == user) deviceID = u.Device.DeviceID;
  const NoSubscriptions subscriptions;

  std::size_t have = 1;  // the default collection
  std::vector<double> perCollection;
  for (auto count : counts) {
    for (; have < count; ++have) {
      auto init = zx::collection::NewInitCollection(*userKey, fmt::format("c{}", have), 1, user);
      if (!init) return Fail("init: " + init.error().message());
      if (auto made = c->CreateCollection(**init); !made) return Fail("create: " + made.error().message());
    }
    // The floor: a signed request the server answers at once.
    const int requests = 200;
    auto r0 = Clock::now();
    for (int i = 0; i < requests; ++i) {
      ::collection::FSRequest req;
      req.set_api_version(c->GetAPIVersion());
      req.set_method(::collection::DEFAULT_COLLECTION_ID);
      if (auto a = c->CallAndCheckStatus(req, {}); !a) return Fail("request: " + a.error().message());
    }
    const double request = Seconds(Clock::now() - r0) / requests;

    const std::string load = zx::bench::LoadAverage();
    auto t0 = Clock::now();
    auto list = zx::webfetch::FetchUserCollections(*csConfig, user, userKey, uks->RemoteDeviceKey(user, deviceID),
                                                   subscriptions);
    const double took = Seconds(Clock::now() - t0);
    if (!list) return Fail("list: " + list.error().message());
    if (list->size() != have) return Fail(fmt::format("listed {} of {} collections", list->size(), have));
    for (const auto& e : *list)
      if (e.Name.empty() || e.RootID.empty()) return Fail("a collection came without its name or root");
    perCollection.push_back(took / static_cast<double>(have));
    fmt::print("{:5} collections: {:7.3f} s a listing, {:6.2f} ms a collection   (one signed request: {:5.2f} ms; "
               "load average {})\n",
               have, took, perCollection.back() * 1000, request * 1000, load);
  }
  if (perCollection.size() > 1)
    fmt::print("time per collection, largest count / smallest: {:4.2f} (goal: at most 1.3)\n",
               perCollection.back() / perCollection.front());
  TearDown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> counts;
  zx::bench::Args commandLine("The listing behind /collection/list at each count of collections, beside one signed request");
  commandLine.Numbers("collections", counts, "counts of collections (10 1000 when not given)");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  if (counts.empty()) counts = {10, 1000};
  std::sort(counts.begin(), counts.end());
  Bench b;
  return b.run(counts);
}
