// Streams one file from the collection-server stand-in through the daemon's "/stream_blocks"
// over loopback, as the cloud-files provider reads it, and prints the rate beside the direct
// collection-server download of the same file with the same client in the same run.
//
//   stream_blocks_bench [MiB] (256 when not given)

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "common/base64.hpp"
#include "common/net/websocket.hpp"
#include "common/test_dir.hpp"
#include "drive/cli/daemon/server.hpp"
#include "drive/cli/daemon/test_support.hpp"
#include "drive/filesync_daemon/csclient/block_upload.hpp"
#include "drive/filesync_daemon/csclient/file_download.hpp"
#include "drive/filesync_daemon/csclient/test_stand_in.hpp"
#include "drive/filesync_daemon/userkeys/userkeys.hpp"
#include "proto/stream_block.pb.h"

namespace {

namespace csclient = zx::csclient;
namespace daemon = zx::daemon;
using Clock = std::chrono::steady_clock;

// For example, 268435456 bytes in 2 s give 128 MiB/s.
double mibPerSecond(std::size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// The stand-in with a user and a collection of theirs, as the client's tests set it up.
struct Bench : csclient::testing::StandInCollectionWithBlocks {
  void TestBody() override {}
  int run(std::size_t mib);
};

// Returns 0 only when both ways gave back the uploaded bytes; each failed check prints its reason
// and yields 1 through the comma operator.
int Bench::run(std::size_t mib) {
  SetUp();
  if (HasFatalFailure() || !alice) return fmt::print(stderr, "stand-in did not start\n"), 1;
  const std::string content = zx::bench::RandomBytes(mib * 1024 * 1024, 42);
  auto fileID = csclient::testing::NewTestID();
  auto version = csclient::testing::NewTestVer();
  auto cancel = zx::with_cancel(zx::Context::background());
  auto src = zx::fsutil::FileSource::FromBytes(content);
  // The file id and version made above are used again by both reads, so the two rates concern the
  // same stored version.
  auto made = csclient::CreateFileWithUploadBlocks(cancel, *alice, collID.view(), fileID.view(), *keys->ReaderKey(-1),
                                                   writeKeys, root.view(), "", version.view(), rootKey, "bench.bin",
                                                   src, "bench", "", nullptr);
  if (!made) return fmt::print(stderr, "upload: {}\n", made.error().message()), 1;
  // The stand-in's block store speaks plain http on loopback.
  auto reader = connect("alice@example.test", {csclient::WithPlainHTTPBlockAddresses()});

  // Direct: the same client downloads the same version's blocks.
  auto t0 = Clock::now();
  // The direct clock includes finding the file and its reader keys, not only the transfer, just as
  // the stream's clock includes the dial.
  auto found = csclient::fetchFileAndReaderKeys(*coll, *reader, fileID, version, "bench", reader.get());
  if (!found) return fmt::print(stderr, "file: {}\n", found.error().message()), 1;
  const std::vector<::collection::FSMessage_Block> blocks(found->file->data().begin(), found->file->data().end());
  auto direct = reader->DownloadBlocks(zx::Context::background(), collID.view(), fileID.view(), blocks,
                                       found->readerKeys, "bench", nullptr,
                                       ::collection::FSRequest_DownloadBlocks::SKYFOLD);
  auto got = csclient::testing::ReadToEnd(*direct);
  if (!got) return fmt::print(stderr, "download: {}\n", got.error().message()), 1;
  auto directTime = Clock::now() - t0;
  // Cleaned up and compared outside the timing; the folder around the downloaded file goes with
  // it.
  std::filesystem::remove_all(std::filesystem::path(direct->Name()).parent_path());
  if (*got != content) return fmt::print(stderr, "direct download differs\n"), 1;

  // Through the daemon.
  zx::testing::TestDir dir("stream-bench");
  auto config = daemon::testing::daemonConfig("test", dir.path());
  auto users = std::make_shared<daemon::testing::FakeUserStore>();
  auto user = std::make_shared<daemon::testing::FakeUser>("alice@example.test");
  // The daemon's user gets the very client used for the direct download, so the two rates do not
  // differ through a different client setup.
  user->ws = reader;
  user->collections.emplace_back(collID, coll);
  users->Add(user);
  auto server = daemon::Server::Start(*config, std::make_unique<daemon::DaemonEnv>(
                                                   *config, users, zx::userkeys::NewUserKeysCryptoSource("http://127.0.0.1:1")));
  if (!server) return fmt::print(stderr, "daemon: {}\n", server.error().message()), 1;
  zx::net::WsDialOptions options;
  // These headers tell the daemon which file to stream. The user id has to match the FakeUser
  // added above, and the version's raw bytes are sent as base64url text to fit in a header.
  options.headers = {{"x-user-id", "alice@example.test"},
                     {"x-request-id", "bench"},
                     {"x-coll-uuid", collID.UUID()},
                     {"x-file-uuid", fileID.UUID()},
                     {"x-file-version", zx::base64::encode(version.view(), zx::base64::Variant::url)},
                     {"Origin", std::string(daemon::testing::kWebApp)}};
  t0 = Clock::now();
  auto provider = zx::net::ws_dial(fmt::format("ws://127.0.0.1:{}/stream_blocks", (*server)->Port()), options);
  if (!provider) return fmt::print(stderr, "dial: {}\n", provider.error().message()), 1;
  // Sized up front so that each block can be copied to its own place, whatever the order of
  // arrival.
  std::string streamed(content.size(), '\0');
  // Ends at the frame marked last. A block that never came leaves zero bytes behind, which the
  // comparison after the loop reports.
  for (bool last = false; !last;) {
    auto m = (*provider)->read_message();
    if (!m) return fmt::print(stderr, "stream: {}\n", m.error().message()), 1;
    ::filesync_daemon::StreamBlockEvent e;
    if (!e.ParseFromString(m->data)) return fmt::print(stderr, "stream: bad frame\n"), 1;
    // Offsets count blocks of 2 MiB, not bytes: block_offset 3 starts at byte 6291456.
    const auto at = static_cast<std::size_t>(e.block_offset()) * 2 * 1024 * 1024;
    // Checked before the copy, as memcpy would write past the buffer. In a 5 MiB file, offset 2
    // with 1 MiB of data ends exactly at the size and passes; a full 2 MiB there is refused.
    if (at + e.block_data().size() > streamed.size()) return fmt::print(stderr, "stream: block out of range\n"), 1;
    std::memcpy(streamed.data() + at, e.block_data().data(), e.block_data().size());
    last = e.is_last_block();
  }
  auto streamTime = Clock::now() - t0;
  (void)(*provider)->write_message(zx::net::kWsText, "done");
  if (streamed != content) return fmt::print(stderr, "streamed file differs\n"), 1;

  // Both rates use the same byte count, so the percentage is the direct time over the stream time:
  // 1 s against 1.25 s prints 80 %.
  const double d = mibPerSecond(content.size(), directTime), s = mibPerSecond(content.size(), streamTime);
  fmt::print("file {} MiB, {} blocks of 2 MiB\n", mib, blocks.size());
  fmt::print("direct download     {:8.1f} MiB/s\n", d);
  fmt::print("daemon stream       {:8.1f} MiB/s   {:5.1f} % of direct (goal 80 %)\n", s, 100 * s / d);
  (*server)->Stop();
  TearDown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  zx::bench::Args commandLine("One file streamed through the daemon's /stream_blocks, beside the direct download of it");
  // At least 1 MiB, since an empty file would make both rates 0 and the ratio meaningless.
  commandLine.Number("MiB", mib, "size of the file in MiB", 1, 1 << 16);
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  Bench b;
  return b.run(mib);
}
