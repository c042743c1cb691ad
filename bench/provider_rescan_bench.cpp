// Walks a connected sync root of 50,000 file placeholders in 500 placeholder folders with the
// rescan's walk and classification (no actions), and prints its rate in entries per second
// beside a plain walk of the same tree that only reads each entry's attributes, measured in the
// same run (goal: at least 40 %); the best of a few rounds of each.
//
//   provider_rescan_bench [files] [folders] (50000 and 500 when not given)

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "provider/cldapi/connected_root.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "provider/drive_interface/rescan/rescan.hpp"

namespace {

namespace sfs = std::filesystem;
namespace cldapi = zx::skyfold::cldapi;
using Steady = std::chrono::steady_clock;

cldapi::EntryInfoRequest Entry(std::string kind) {
  cldapi::EntryInfoRequest e;
  e.DriveFSType = std::move(kind);
  e.Info.CollUUID.fill(10);
  e.Info.ParentUUID.fill(11);
  e.Info.EntryUUID = zx::uuid::random_v4();
  e.Info.MaintainerUUID.fill(12);
  e.Info.LinkedCollUUID.fill(10);
  e.Info.RootDirUUID.fill(11);
  e.Info.Version.assign(32, 7);
  e.Info.HasBeenCreatedOnServer = "1";
  e.Info.LastLocalFSUpdate = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return e;
}

zx::Status MakeTree(std::size_t files, std::size_t folders) {
  const std::string& root = cldapi::testing::kConnectedRoot;
  for (std::size_t d = 0; d < folders; ++d) {
    const std::string name = fmt::format("folder {:03}", d);
    if (auto made = zx::skyfold::placeholder::CreateAPlaceholder(root, {Entry("DIR"), name, 0, 0}, {}); !made)
      return made;
  }
  for (std::size_t i = 0; i < files; ++i) {
    const std::string base = fmt::format("{}\\folder {:03}", root, i % folders);
    if (auto made = zx::skyfold::placeholder::CreateAPlaceholder(
            base, {Entry("FILE"), fmt::format("file {}.txt", i), 0, 4096}, {});
        !made)
      return made;
  }
  return {};
}

// The limit: every entry listed and its attributes read, nothing more.
std::size_t PlainWalk(const std::string& native) {
  std::size_t n = 1;
  struct stat st{};
  for (const auto& e : sfs::recursive_directory_iterator(native)) {
    (void)::lstat(e.path().c_str(), &st);
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t files = 50000, folders = 500;
  zx::bench::Args commandLine("The rescan's walk and classification of a sync root, beside a plain walk of the same tree");
  commandLine.Number("files", files, "file placeholders").Number("folders", folders, "placeholder folders they are in");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  zx::log::StandardLogger().SetLevel(zx::log::Level::Error);
  cldapi::testing::ConnectedRoot root;
  if (auto connected = root.Connect(); !connected) return zx::bench::Fail(connected.error().message());
  if (auto made = MakeTree(files, folders); !made) return zx::bench::Fail(made.error().message());
  const std::string native = root.win.N("Users/u1/Zembrix-u1");

  auto [ctx, cancel] = zx::with_cancel(zx::Context::background());
  zx::skyfold::usercontext::NewUserContextArgs args;
  args.Ctx = ctx;
  args.UserInfo = std::make_shared<zx::skyfold::usercontext::UserInfo>();
  args.UserInfo->UserID = "u1";
  args.UserInfo->SyncRootPath = cldapi::testing::kConnectedRoot;
  auto user = zx::skyfold::usercontext::NewUserContext(std::move(args));
  zx::log::Logger quiet;
  quiet.SetLevel(zx::log::Level::Error);
  quiet.SetOutput(nullptr);
  const zx::log::Entry log(quiet);

  // Both once before timing, so that both find the tree in the page cache; then rounds of both
  // in turn, each side's best taken, as the machine is shared.
  (void)PlainWalk(native);
  (void)zx::skyfold::rescan::Rescan(*user, "[Rescan] ", log);
  constexpr int kRounds = 3;
  double plain = 1e9, walk = 1e9;
  std::size_t entries = 0;
  zx::Result<zx::skyfold::rescan::ActionItems> items;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Steady::now();
    entries = PlainWalk(native);
    plain = std::min(plain, zx::bench::Seconds(Steady::now() - start));
    start = Steady::now();
    items = zx::skyfold::rescan::Rescan(*user, "[Rescan] ", log);
    walk = std::min(walk, zx::bench::Seconds(Steady::now() - start));
    if (!items) break;
  }
  cancel(zx::Error("bench over"));
  if (!items) return zx::bench::Fail(items.error().message());
  // The root and every folder have an item; the files, all dehydrated and unchanged, none.
  if (items->size() != folders + 1)
    return zx::bench::Fail(fmt::format("the rescan found {} items, expected {}", items->size(), folders + 1));

  const double walkRate = static_cast<double>(entries) / walk;
  const double plainRate = static_cast<double>(entries) / plain;
  fmt::print("Rescan (walk and classification, no actions): {} entries in {:.3f} s, {:.0f} entries/s\n", entries, walk,
             walkRate);
  fmt::print("plain walk reading attributes (limit): {} entries in {:.3f} s, {:.0f} entries/s\n", entries, plain,
             plainRate);
  fmt::print("ratio: {:.0f} % of the plain walk's rate (goal: at least 40 %), best of {} rounds, load {}\n",
             100.0 * walkRate / plainRate, kRounds, zx::bench::LoadAverage());
  return 0;
}
