#include "updater/src/context/archive_extract.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "updater/src/context/log_facade.hpp"

namespace zx::updater::context {
namespace {

constexpr std::size_t kReadBlock = 32 * 1024;

using ReadArchive = std::unique_ptr<archive, decltype(&archive_read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(&archive_write_free)>;

// The entry's path as elements below the folder, or none when it is absolute or climbs.
std::optional<std::string> InsidePath(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    if (element == "..") return std::nullopt;
    if (!element.empty() && element != ".") {
      if (!out.empty()) out += '/';
      out += element;
    }
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

Error ArchiveError(archive* a, std::string_view what) {
  const char* text = archive_error_string(a);
  return Error(fmt::format("{}: {}", what, text != nullptr ? text : "unknown archive error"));
}

}  // namespace

Result<ExtractedArchive> extract_tar_gz(int fd, const std::filesystem::path& into) {
  ReadArchive reader(archive_read_new(), archive_read_free);
  WriteArchive writer(archive_write_disk_new(), archive_write_free);
  if (!reader || !writer) return fail("out of memory for the archive reader");
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The entries' paths are checked here before the folder is put in front of them; the disk
  // writer then refuses any write through a link and any ".." the prefixing let through.
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_TIME);
  if (archive_read_open_fd(reader.get(), fd, kReadBlock) != ARCHIVE_OK) {
    return fail(ArchiveError(reader.get(), "failed to open archive"));
  }
  ExtractedArchive result;
  for (;;) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(ArchiveError(reader.get(), "failed to read archive entry"));
    const std::string name = archive_entry_pathname(entry) != nullptr ? archive_entry_pathname(entry) : "";
    const auto type = archive_entry_filetype(entry);
    auto inside = InsidePath(name);
    const char* hardlink = archive_entry_hardlink(entry);
    std::optional<std::string> link_inside;
    if (hardlink != nullptr) link_inside = InsidePath(hardlink);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
      log(LogLevel::Warn, kContextTarget, fmt::format("Skipping archive entry {}: not a file, folder or link", name));
      continue;
    }
    if (!inside || (hardlink != nullptr && !link_inside)) {
      log(LogLevel::Warn, kContextTarget, fmt::format("Skipping archive entry {}: it leads outside the unpacked folder", name));
      continue;
    }
    archive_entry_set_pathname(entry, (into / *inside).c_str());
    if (link_inside) archive_entry_set_hardlink(entry, (into / *link_inside).c_str());
    archive_entry_set_uid(entry, 0);
    archive_entry_set_gid(entry, 0);
    archive_entry_set_uname(entry, nullptr);
    archive_entry_set_gname(entry, nullptr);
    r = archive_write_header(writer.get(), entry);
    if (r == ARCHIVE_FATAL) return fail(ArchiveError(writer.get(), "failed to write archive entry"));
    if (r < ARCHIVE_WARN) {
      log(LogLevel::Warn, kContextTarget, fmt::format("Skipping archive entry {}: {}", name, archive_error_string(writer.get())));
      continue;
    }
    if (archive_entry_size(entry) > 0 || hardlink == nullptr) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      while ((r = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_OK) {
          return fail(ArchiveError(writer.get(), "failed to write archive data"));
        }
      }
      if (r != ARCHIVE_EOF) return fail(ArchiveError(reader.get(), "failed to read archive data"));
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return fail(ArchiveError(writer.get(), "failed to finish archive entry"));
    }
    if (type == AE_IFREG) result.regular_files.insert(*inside);
  }
  if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(ArchiveError(writer.get(), "failed to close unpacked files"));
  return result;
}

}  // namespace zx::updater::context
