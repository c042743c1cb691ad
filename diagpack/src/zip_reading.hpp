#pragma once

// For tests: the entries of a zip archive, in the order they were written, with their decoded
// content.

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <utility>
#include <vector>

namespace zx::diagpack::testing {

struct ZipEntry {
  std::string name;
  std::string content;
};

inline std::vector<ZipEntry> ReadZip(const std::string& path) {
  std::vector<ZipEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 65536) == ARCHIVE_OK) {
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

inline std::vector<std::string> Names(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

}  // namespace zx::diagpack::testing
