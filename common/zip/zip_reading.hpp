#pragma once

// For tests: the entries of a zip archive, in the order they were written, with their decoded
// content and the fields of their central directory records; gzip data to read back.

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zx::zip::testing {

struct ZipEntry {
  std::string name;
  std::string content;
};

inline std::vector<ZipEntry> readEntries(archive* a, int opened) {
  std::vector<ZipEntry> out;
  if (opened == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
      ZipEntry e{archive_entry_pathname(entry), {}};
      char buf[65536];
      for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) e.content.append(buf, static_cast<std::size_t>(n));
      out.push_back(std::move(e));
    }
  }
  archive_read_free(a);
  return out;
}

inline std::vector<ZipEntry> ReadZip(const std::string& path) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  return readEntries(a, archive_read_open_filename(a, path.c_str(), 65536));
}

// The archive's bytes as a download gave them.
inline std::vector<ZipEntry> ReadZipBytes(const std::string& bytes) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  return readEntries(a, archive_read_open_memory(a, bytes.data(), bytes.size()));
}

inline std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// One record of the central directory as it lies in the bytes.
struct CentralRecord {
  std::string name;
  std::uint16_t method = 0, dosTime = 0, dosDate = 0;
};

// The records from the end-of-central-directory record's offset; empty when there is none.
inline std::vector<CentralRecord> CentralDirectory(const std::string& b) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
  };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at)) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
  std::vector<CentralRecord> out;
  const std::size_t end = b.rfind(std::string("PK\x05\x06", 4));
  if (end == std::string::npos || end + 22 > b.size()) return out;
  std::size_t at = u32(end + 16);
  for (std::uint16_t i = 0, n = u16(end + 10); i < n && at + 46 <= b.size(); ++i) {
    if (b.compare(at, 4, std::string("PK\x01\x02", 4)) != 0) break;
    out.push_back({b.substr(at + 46, u16(at + 28)), u16(at + 10), u16(at + 12), u16(at + 14)});
    at += 46 + u16(at + 28) + u16(at + 30) + u16(at + 32);
  }
  return out;
}

// The text as one gzip member.
inline std::string Gzipped(const std::string& text) {
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  z_stream zs{};
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace zx::zip::testing
