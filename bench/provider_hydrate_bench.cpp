// Hydration in the demo user's world: a file stored on the server through the daemon, left as a
// dehydrated placeholder, read as the stack's users read it (`cfdriver read <file> --out <copy>`
// through the driver socket that this process serves, the reader copying along while the
// provider fills the file from the daemon's "/stream_blocks"), timed until the program has
// written the last byte; its rate printed beside the rate of the same stream read directly as a
// client reads it (each frame decoded, "done" answered, nothing placed anywhere) in the same run
// (goal: at least 80 %); the best of a few rounds of each.
//
//   provider_hydrate_bench [MiB]   (256 when not given)

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "platform/cfapi/driver.hpp"
#include "platform/cfapi/driver_socket.hpp"
#include "platform/fs/fs.hpp"
#include "platform/fs/process.hpp"
#include "proto/stream_block.pb.h"
#include "provider/drive_interface/callback/hydrate.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"
#include "tests/provider/world.hpp"

namespace {

namespace cf = zx::platform::cfapi;
using Clock = std::chrono::steady_clock;
using zx::bench::Fail;
using zx::bench::MiB;
using zx::bench::RandomBytes;
using zx::bench::Seconds;

struct Bench : zx::skyfold::testing::ProviderWorld {
  void TestBody() override {}
  int run(std::size_t mib);

 private:
  // The same stream as the provider opens, each frame decoded and the end acknowledged.
  zx::Result<Clock::duration> plainStream(const zx::skyfold::cldapi::EntryInfoRequest& file, std::size_t size);
};

zx::Result<Clock::duration> Bench::plainStream(const zx::skyfold::cldapi::EntryInfoRequest& file, std::size_t size) {
  const auto start = Clock::now();
  auto conn = user->DriveFuncs.SubscribeStreamFile(zxConfig, path("plain"), userInfo->UserID, "bench-plain", file);
  if (!conn) return zx::fail(conn.error());
  (void)(*conn)->set_read_deadline(Clock::now() + std::chrono::minutes(5));
  ::filesync_daemon::StreamBlockEvent event;
  std::size_t streamed = 0;
  for (bool last = false; !last;) {
    auto m = (*conn)->read_message();
    if (!m) return zx::fail(m.error());
    if (!event.ParseFromString(m->data)) return zx::fail("not a block event");
    streamed += event.block_data().size();
    last = event.is_last_block();
  }
  if (streamed != size) return zx::fail(fmt::format("the stream held {} bytes", streamed));
  (void)(*conn)->write_message(zx::net::kWsText, "done");
  const auto took = Clock::now() - start;
  (*conn)->close();
  return took;
}

int Bench::run(std::size_t mib) {
  // cfdriver reaches the driver in this process, where the provider's connection is: served from
  // the sync root's connection on, so named before the world starts.
  const std::string driverSocket = fmt::format("/tmp/zx-hydrate-bench-{}.sock", ::getpid());
  ::setenv("ZX_CFAPI_DRIVER", driverSocket.c_str(), 1);
  struct removeOnExit {
    const std::string& path;
    ~removeOnExit() { (void)zx::platform::fs::Remove(path); }
  } removeSocket{driverSocket};
  SetUp();
  if (HasFailure()) return Fail("the world did not start");
  user->Telemetry = zx::skyfold::telemetry::NewCollector(true);
  const std::size_t size = mib * 1024 * 1024;
  const std::string content = RandomBytes(size, 93);
  const auto file = serverFile("big.bin", content, std::chrono::minutes(10));
  if (HasFailure()) return Fail("the file did not reach the server");

  const std::string copyPath = dir / "read.bin";

  zx::Channel<std::monostate> ready{0};
  std::thread handlerTask(
      [&] { zx::skyfold::callback::RunCallbackHandler(*user, ready); });
  (void)ready.receive();

  // Rounds of both readers in turn, each side's best taken, so that neither side alone gets a
  // warm daemon or a quiet moment of a shared machine. The file is dehydrated between rounds.
  constexpr int kRounds = 3;
  Clock::duration plain = Clock::duration::max(), hydrated = Clock::duration::max();
  std::int64_t fillMs = std::numeric_limits<std::int64_t>::max();
  std::string failure;
  for (int round = 0; round < kRounds && failure.empty(); ++round) {
    auto plainRound = plainStream(file, size);
    if (!plainRound) {
      failure = "the plain stream failed: " + plainRound.error().message();
      break;
    }
    plain = std::min(plain, *plainRound);
    const std::size_t eventsBefore = user->Telemetry->GetCallbackEvent().size();
    const auto start = Clock::now();
    const auto read = zx::platform::fs::RunProgram({ZX_CFDRIVER_BIN, "read", path("big.bin"), "--out", copyPath});
    hydrated = std::min(hydrated, Clock::now() - start);
    const auto got = zx::platform::fs::ReadFile(copyPath);
    if (!read || read->exit_code != 0 || !got || *got != content) {
      failure = fmt::format("the read failed: {}, {} bytes read",
                            read ? read->output : read.error().message(), got ? got->size() : 0);
      break;
    }
    (void)zx::platform::fs::Remove(copyPath);
    // The fill alone, as the provider timed this round's one fetch-data request.
    const auto events = user->Telemetry->GetCallbackEvent();
    for (std::size_t i = eventsBefore; i < events.size(); ++i)
      if (events[i].Type == "FetchData") fillMs = std::min(fillMs, events[i].DurationMs);
    if (round + 1 < kRounds) {
      if (auto st = zx::skyfold::placeholder::DehydrateFromPath(path("big.bin"), {}); !st)
        failure = "the file did not dehydrate: " + st.error().message();
    }
  }
  handler.cancel();
  handlerTask.join();
  if (!failure.empty()) return Fail(failure);

  // The machine's limit for the disk side of a hydration: the same bytes written into a new file
  // (the fill's writes land in pages the file never had, as here).
  const std::string limitPath = dir / "write-limit.bin";
  const auto w0 = Clock::now();
  if (!zx::platform::fs::WriteFile(limitPath, content)) return Fail("could not write the limit's file");
  const double writeRate = MiB(size) / Seconds(Clock::now() - w0);
  (void)zx::platform::fs::Remove(limitPath);
  const double providerRate = MiB(size) / Seconds(hydrated), plainRate = MiB(size) / Seconds(plain);
  fmt::print("file: {} MiB, best of {} rounds, load {}\n", mib, kRounds, zx::bench::LoadAverage());
  fmt::print("read through cfdriver:         {:.1f} MiB/s ({:.2f} s until all is read)\n", providerRate,
             Seconds(hydrated));
  fmt::print("of which the fill itself:      {:.1f} MiB/s ({:.2f} s)\n", MiB(size) / (fillMs / 1000.0), fillMs / 1000.0);
  fmt::print("direct stream, as read:        {:.1f} MiB/s ({:.2f} s)\n", plainRate, Seconds(plain));
  fmt::print("writing it into a new file:    {:.1f} MiB/s (this machine's limit for the disk side)\n", writeRate);
  fmt::print("ratio: {:.0f} % until read, {:.0f} % fill alone (goal: at least 80 %)\n", providerRate / plainRate * 100,
             MiB(size) / (fillMs / 1000.0) / plainRate * 100);
  TearDown();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 256;
  zx::bench::Args commandLine("A placeholder hydrated through the cloud-files driver, beside the same stream read directly");
  commandLine.Number("MiB", mib, "size of the file in MiB", 1, 1 << 16);
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  Bench bench;
  return bench.run(mib);
}
