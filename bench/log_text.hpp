#pragma once

// Log files for the benchmarks: records of one shape with changing numbers and ids, so that
// they compress as logs do, and their gzip-compressed copies as rotation leaves them.

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace zx::bench {

inline constexpr std::size_t kLogChunk = 1 << 20;

inline void WriteLog(const std::string& path, std::size_t bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  std::uint64_t n = 0;
  for (std::size_t written = 0; written < bytes;) {
    chunk.clear();
    while (chunk.size() < kLogChunk) {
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

inline bool GzipFile(const std::string& from, const std::string& to) {
  std::ifstream in(from, std::ios::binary);
  gzFile gz = gzopen(to.c_str(), "wb6");
  if (gz == nullptr) return false;
  std::vector<char> buf(kLogChunk);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    gzwrite(gz, buf.data(), static_cast<unsigned>(in.gcount()));
  }
  return gzclose(gz) == Z_OK;
}

}  // namespace zx::bench
