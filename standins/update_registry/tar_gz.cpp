/*
 * Builds gzip-compressed tar archives in memory with libarchive, whose output callback appends
 * each block to a string. A folder is first walked into a list of entries, and that list goes
 * through the same writer as a hand-written one. Errors from the walk or from libarchive are
 * returned as failures and never as a partial archive.
 */
#include "standins/update_registry/tar_gz.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace zx::standins::update_registry {
namespace {

// The `out` pointer is the string given to archive_write_open. Returning n tells libarchive that
// the whole block was taken.
la_ssize_t Append(archive*, void* out, const void* data, std::size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(data), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace

Result<std::string> tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  // This format adds pax headers only where a plain ustar header cannot hold an entry, such as a
  // very long name.
  archive_write_set_format_pax_restricted(writer.get());
  std::string out;
  if (archive_write_open(writer.get(), &out, nullptr, Append, nullptr) != ARCHIVE_OK) {
    return fail(archive_error_string(writer.get()));
  }
  for (const TarEntry& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        // The size goes into the header, so it must be set before the header is written. A link's
        // target lives in the header too and has no data after it.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::Folder: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case TarEntry::Type::Fifo: archive_entry_set_filetype(entry.get(), AE_IFIFO); break;
    }
    // Anything but ARCHIVE_OK counts as failure, so a mere warning also stops the archive.
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) return fail(archive_error_string(writer.get()));
    if (e.type == TarEntry::Type::File && !e.content.empty() &&
        archive_write_data(writer.get(), e.content.data(), e.content.size()) < 0) {
      return fail(archive_error_string(writer.get()));
    }
  }
  // Closing writes the end-of-archive blocks and the last gzip output, so the string is incomplete
  // until this has succeeded.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return fail(archive_error_string(writer.get()));
  return out;
}

// Entries come in the order the file system lists them, so equal folders may give different bytes.
// The folder itself gets no entry.
Result<std::string> tar_gz_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<TarEntry> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    TarEntry e;
    e.name = fs::relative(it->path(), folder).generic_string();
    // The link's own status is read, so a link is packed as a link and not as what it points to.
    auto status = it->symlink_status();
    e.mode = static_cast<int>(status.permissions() & fs::perms::mask);
    if (fs::is_symlink(status)) {
      e.type = TarEntry::Type::Symlink;
      e.content = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      e.type = TarEntry::Type::Folder;
    } else if (fs::is_regular_file(status)) {
      std::ifstream in(it->path(), std::ios::binary);
      e.content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } else {
      // Sockets, devices and pipes are skipped; a Fifo entry can only come from a hand-written
      // list.
      continue;
    }
    entries.push_back(std::move(e));
  }
  // An error ends the loop early, so this check keeps a half-walked folder from being packed.
  if (ec) return fail(ec.message());
  return tar_gz(entries);
}

}  // namespace zx::standins::update_registry
