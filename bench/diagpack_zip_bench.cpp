// How fast the collector adds a large log to the support archive: a log of --mib MiB, plain and
// gzipped, through the archive writer's file entry, beside zlib's deflate of the same bytes at the
// same level in the same run (the machine's limit for this work); and the process's peak memory.
// Goals: 80 % of zlib's rate or better, peak memory under 64 MiB.

#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/args.hpp"
#include "bench/figures.hpp"
#include "bench/log_text.hpp"
#include "diagpack/src/zipper.hpp"
#include "platform/fs/testing.hpp"
#include "platform/security/process_account.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zx::bench::MiB;
using zx::bench::Seconds;
constexpr std::size_t kChunk = zx::bench::kLogChunk;

// zlib's raw deflate (as zip entries hold it) at the default level, streamed from the file.
double zlibSeconds(const std::string& path, std::size_t& compressed) {
  auto start = Clock::now();
  std::ifstream in(path, std::ios::binary);
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::vector<char> buf(kChunk), out(kChunk);
  compressed = 0;
  bool more = true;
  while (more) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    more = in.gcount() > 0;
    zs.next_in = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_in = static_cast<uInt>(in.gcount());
    int flush = more ? Z_NO_FLUSH : Z_FINISH;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out.data());
      zs.avail_out = static_cast<uInt>(out.size());
      deflate(&zs, flush);
      compressed += out.size() - zs.avail_out;
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  return Seconds(Clock::now() - start);
}

zx::Result<double> zipperSeconds(const std::string& path, const std::string& out) {
  auto self = zx::platform::security::CurrentProcessAccount();
  if (!self) return std::unexpected(self.error());
  auto start = Clock::now();
  auto z = zx::diagpack::newZipper(zx::diagpack::Flags{self->name, out, false});
  if (!z) return std::unexpected(z.error());
  (*z)->Root = "Zembrix_Support";
  (*z)->Prefix = "logs";
  if (auto added = (*z)->ZipFile(path); !added) return std::unexpected(added.error());
  if (auto closed = (*z)->Close(); !closed) return std::unexpected(closed.error());
  return Seconds(Clock::now() - start);
}

long peakRssKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t mib = 512;
  zx::bench::Args commandLine("A large log added to the support archive, plain and gzipped, beside zlib's deflate");
  commandLine.Number("--mib", mib, "size of the log in MiB", 1, 1 << 20);
  if (auto exit = commandLine.Parse(argc, argv)) return *exit;
  const std::size_t bytes = mib << 20;
  zx::platform::fs::testing::TempFolder dir("diagpack-bench");
  const std::string log = dir / "drive.log", gz = dir / "drive.log.1.gz";
  zx::bench::WriteLog(log, bytes);
  if (!zx::bench::GzipFile(log, gz)) return zx::bench::Fail("gzip of the log failed");
  fmt::print("log {:.0f} MiB, gzipped {:.1f} MiB\n", MiB(bytes), MiB(std::filesystem::file_size(gz)));

  std::size_t deflated = 0;
  const double zlib = zlibSeconds(log, deflated);
  fmt::print("zlib deflate (level {}), the limit:  {:8.1f} MiB/s  ({:.1f} MiB out)\n", 6, MiB(bytes) / zlib,
             MiB(deflated));
  for (const auto& [name, path] : {std::pair{"plain", log}, std::pair{"gzipped", gz}}) {
    auto seconds = zipperSeconds(path, dir / (std::string("out-") + name));
    if (!seconds) return zx::bench::Fail(seconds.error().message());
    fmt::print("ZipFile, {:8} log:            {:8.1f} MiB/s  = {:5.1f} % of zlib (goal >= 80 %)\n", name,
               MiB(bytes) / *seconds, 100.0 * zlib / *seconds);
  }
  fmt::print("peak memory: {:.1f} MiB (goal < 64 MiB)\n", static_cast<double>(peakRssKiB()) / 1024.0);
  return 0;
}
