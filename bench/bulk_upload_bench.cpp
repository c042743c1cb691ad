// The bulk uploader against the stand-in server over loopback:
// - a tree of 2 MiB files uploaded with 4 workers, its rate printed beside the rate of one file
//   of the same size sent straight through the client (goal: at least 1.5 x);
// - a second run over unchanged small files, which only compares them with the server, at two
//   tree sizes; the time per file must not grow with the tree (goal: ratio at most 1.2).
//
//   bulk_upload_bench [MiB] [small files] [more small files]   (512, 500 and 2000 when not given)

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/test_dir.hpp"
#include "drive/cli/upload/uploader.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"
#include "drive/filesync_daemon/util/config.hpp"
#include "drive/filesync_daemon/util/module_config.hpp"
#include "platform/fs/fs.hpp"

namespace {

namespace csclient = zx::csclient;
namespace upload = zx::cli::upload;
namespace pfs = zx::platform::fs;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBlock = 2 * 1024 * 1024;
const std::string kUser = "alice@example.test";

using zx::bench::Fail;
using zx::bench::MiB;
using zx::bench::RandomBytes;
using zx::bench::Seconds;

// The stand-in with a user and a protocol-1 collection of theirs, as the client's tests set it up.
struct Bench : csclient::testing::StandInCollectionWithBlocks {
  void TestBody() override {}
  int run(std::size_t treeMiB, std::size_t fewFiles, std::size_t manyFiles);

 private:
  std::unique_ptr<upload::Uploader> uploader(unsigned workers);
  zx::Result<Clock::duration> uploadTree(const std::string& source);
  int transfer(std::size_t treeMiB);
  int reupload(std::size_t files, double& perFile);

  zx::testing::TestDir dir{"bulk-upload-bench"};
  std::unique_ptr<zx::util::Config> config;
};

std::unique_ptr<upload::Uploader> Bench::uploader(unsigned workers) {
  // The stand-in's block store speaks plain http on loopback.
  auto ws = connect(kUser, {csclient::WithPlainHTTPBlockAddresses()});
  auto made = upload::NewUploader(
      zx::with_cancel(zx::Context()), *config, kUser, coll, workers, ws,
      [this]() -> zx::Result<std::shared_ptr<csclient::CSClientI>> {
        auto c = connect(kUser, {csclient::WithPlainHTTPBlockAddresses()});
        if (!c) return zx::fail("connect failed");
        return std::shared_ptr<csclient::CSClientI>(c);
      },
      std::chrono::milliseconds(50));
  if (!made) return fmt::print(stderr, "uploader: {}\n", made.error().message()), nullptr;
  (*made)->SetOutput([](std::string_view) {});
  return std::move(*made);
}

// One Execute over the source with a fresh uploader of 4 workers.
zx::Result<Clock::duration> Bench::uploadTree(const std::string& source) {
  auto u = uploader(4);
  if (!u) return zx::fail("no uploader");
  auto t0 = Clock::now();
  auto done = u->Execute("bench", {source}, {}, true, false);
  auto took = Clock::now() - t0;
  u->Teardown();
  if (!done) return zx::fail(done.error());
  if (u->Summary().Counts().failures() != 0) return zx::fail(u->Stat());
  return took;
}

int Bench::transfer(std::size_t treeMiB) {
  const std::size_t files = std::max<std::size_t>(1, treeMiB * 1024 * 1024 / kBlock);
  const std::string tree = dir / "tree";
  if (!pfs::MkdirAll(tree)) return Fail("could not make the tree's folder");
  for (std::size_t f = 0; f < files; ++f)
    if (!pfs::WriteFile(pfs::Join(tree, fmt::format("file {}.bin", f)), RandomBytes(kBlock, f)))
      return Fail("could not write the tree");

  // One file of the tree's size, straight through the client.
  const std::string single = RandomBytes(files * kBlock, 1'000'000);
  auto direct = connect(kUser, {csclient::WithPlainHTTPBlockAddresses()});
  auto t0 = Clock::now();
  auto cancel = zx::with_cancel(zx::Context::background());
  auto src = zx::fsutil::FileSource::FromBytes(single);
  auto made = csclient::CreateFileWithUploadBlocks(cancel, *direct, collID.view(), csclient::testing::NewTestID().view(),
                                                   *keys->ReaderKey(-1), writeKeys, root.view(), "",
                                                   csclient::testing::NewTestVer().view(), rootKey, "single.bin", src,
                                                   "bench", "", nullptr);
  if (!made) return Fail("single upload: " + made.error().message());
  const auto singleTime = Clock::now() - t0;

  auto treeTime = uploadTree(tree);
  if (!treeTime) return Fail("tree upload: " + treeTime.error().message());
  const double one = MiB(single.size()) / Seconds(singleTime), bulk = MiB(files * kBlock) / Seconds(*treeTime);
  fmt::print("tree of {} files of 2 MiB ({} MiB), 4 workers\n", files, files * kBlock / (1024 * 1024));
  fmt::print("  one file through the client {:8.1f} MiB/s\n", one);
  fmt::print("  bulk uploader               {:8.1f} MiB/s   {:4.2f} x (goal: at least 1.5)\n", bulk, bulk / one);
  return 0;
}

// Uploads `files` small files once, then measures the run that finds them all unchanged.
int Bench::reupload(std::size_t files, double& perFile) {
  const std::string tree = dir / fmt::format("small{}", files);
  if (!pfs::MkdirAll(tree)) return Fail("could not make the tree's folder");
  for (std::size_t f = 0; f < files; ++f)
    if (!pfs::WriteFile(pfs::Join(tree, fmt::format("note {}.txt", f)), fmt::format("note number {}", f)))
      return Fail("could not write the tree");
  if (auto first = uploadTree(tree); !first) return Fail("first upload: " + first.error().message());
  auto again = uploadTree(tree);
  if (!again) return Fail("second upload: " + again.error().message());
  perFile = Seconds(*again) / static_cast<double>(files);
  fmt::print("re-upload of {:5} unchanged files {:8.3f} ms per file\n", files, perFile * 1000);
  return 0;
}

int Bench::run(std::size_t treeMiB, std::size_t fewFiles, std::size_t manyFiles) {
  zx::logging::StandardLogger().SetOutput(nullptr, true);  // the figures, not the records
  SetUp();
  if (HasFatalFailure() || !alice) return Fail("stand-in did not start");
  zx::util::Config::Fields f;
  f.mode = zx::util::Mode{"prod"};
  auto modules = std::make_unique<zx::util::ModuleConfigMap>();
  zx::util::FillModuleConfigMap(*modules, zx::util::ProdModulesConfig());
  config = std::make_unique<zx::util::Config>(std::move(f), std::move(modules));

  int rc = transfer(treeMiB);
  double few = 0, many = 0;
  if (rc == 0) rc = reupload(fewFiles, few);
  if (rc == 0) rc = reupload(manyFiles, many);
  if (rc == 0)
    fmt::print("  time per file, {} against {} files: {:4.2f} (goal: at most 1.2)\n", manyFiles, fewFiles, many / few);
  TearDown();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 512, small = 500, moreSmall = 2000;
  zx::bench::Args commandLine("The bulk uploader: a tree of 2 MiB files, then two runs over unchanged small files");
  commandLine.Number("MiB", mib, "MiB of 2 MiB files in the tree")
      .Number("small", small, "small files of the first unchanged run")
      .Number("more", moreSmall, "small files of the second unchanged run");
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  Bench b;
  return b.run(mib, small, moreSmall);
}
