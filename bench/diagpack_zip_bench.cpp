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

#include "bench/figures.hpp"
#include "diagpack/src/zipper.hpp"
#include "platform/fs/testing.hpp"
#include "platform/security/process_account.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using zx::bench::MiB;
using zx::bench::Seconds;
constexpr std::size_t kChunk = 1 << 20;

// Log records: the same shape, changing numbers and ids, so that they compress as logs do.
void writeLog(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::uint64_t n = 0;
  for (std::size_t written = 0; written < bytes;) {
    chunk.clear();
    while (chunk.size() < kChunk) {
      ++n;
      chunk += fmt::format(
          "{{\"level\":\"info\",\"time\":\"2026-12-19T14:{:02}:{:02}Z\",\"caller\":\"filesync/sync.go:{}\","
          "\"msg\":\"synced file\",\"file_id\":\"{:016x}\",\"size\":{}}}\n",
          (n / 60) % 60, n % 60, 100 + n % 900, n * 0x9e3779b97f4a7c15ULL, (n * 7919) % 1000000);
    }
    std::size_t take = std::min(chunk.size(), bytes - written);
    out.write(chunk.data(), static_cast<std::streamsize>(take));
    written += take;
  }
}

bool gzipFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  gzFile gz = gzopen(to.c_str(), "wb6");
  if (gz == nullptr) return false;
  std::vector<char> buf(kChunk);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    gzwrite(gz, buf.data(), static_cast<unsigned>(in.gcount()));
  }
  return gzclose(gz) == Z_OK;
}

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
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::stoul(argv[i + 1]);
  }
  const std::size_t bytes = mib << 20;
  zx::platform::fs::testing::TempFolder dir("diagpack-bench");
  const std::string log = dir / "drive.log", gz = dir / "drive.log.1.gz";
  writeLog(log, bytes);
  if (!gzipFile(log, gz)) return zx::bench::Fail("gzip of the log failed");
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
