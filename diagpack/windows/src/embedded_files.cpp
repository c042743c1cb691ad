#include "diagpack/windows/src/embedded_files.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <map>
#include <memory>

#include <fmt/format.h>

namespace zx::diagpack::embedded {
namespace {

std::map<std::string, std::span<const unsigned char>, std::less<>>& registry() {
  static std::map<std::string, std::span<const unsigned char>, std::less<>> namespaces;
  return namespaces;
}

}  // namespace

bool Register(std::string_view name, std::span<const unsigned char> archive) {
  registry()[std::string(name)] = archive;
  return true;
}

Result<Namespace> Namespace::Open(std::string_view name) {
  auto it = registry().find(name);
  if (it == registry().end()) return fail(fmt::format("embedded namespace {} is not registered", name));
  return Namespace(it->second);
}

Result<std::string> Namespace::ReadFile(std::string_view path) const {
  while (path.starts_with('/')) path.remove_prefix(1);
  std::unique_ptr<archive, decltype(&archive_read_free)> zip(archive_read_new(), archive_read_free);
  archive_read_support_format_zip(zip.get());
  if (archive_read_open_memory(zip.get(), archive_.data(), archive_.size()) != ARCHIVE_OK) {
    return fail(fmt::format("open embedded archive: {}", archive_error_string(zip.get())));
  }
  archive_entry* entry = nullptr;
  for (int rc; (rc = archive_read_next_header(zip.get(), &entry)) != ARCHIVE_EOF;) {
    if (rc != ARCHIVE_OK) return fail(fmt::format("read embedded archive: {}", archive_error_string(zip.get())));
    if (path != archive_entry_pathname(entry)) continue;
    std::string content;
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(zip.get(), buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
    if (n < 0) return fail(fmt::format("read /{}: {}", path, archive_error_string(zip.get())));
    return content;
  }
  return fail(fmt::format("open /{}: file does not exist", path));
}

}  // namespace zx::diagpack::embedded
