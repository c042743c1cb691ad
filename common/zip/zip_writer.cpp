#include "common/zip/zip_writer.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>

namespace zx::zip {
namespace {

constexpr std::string_view kLocalHeader("PK\x03\x04", 4);
constexpr std::string_view kCentralHeader("PK\x01\x02", 4);
constexpr std::size_t kCentralFixed = 46;

std::uint16_t le16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}

void zeroDosTime(std::string& b, std::size_t field) { std::memset(b.data() + field, 0, 4); }

}  // namespace

ZipWriter::ZipWriter(Sink sink) : zip_(archive_write_new()), sink_(std::move(sink)) {}

ZipWriter::~ZipWriter() {
  if (zip_ != nullptr) archive_write_free(zip_);
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::Open(Sink sink) {
  std::unique_ptr<ZipWriter> w(new ZipWriter(std::move(sink)));
  // Unblocked: each byte reaches collect as libarchive writes it, so the headers it writes can
  // be found in what a call staged.
  bool ok = archive_write_set_format_zip(w->zip_) == ARCHIVE_OK &&
            archive_write_set_options(w->zip_, "zip:compression=deflate") == ARCHIVE_OK &&
            archive_write_set_bytes_per_block(w->zip_, 0) == ARCHIVE_OK &&
            archive_write_open2(w->zip_, w.get(), nullptr, &ZipWriter::collect, nullptr, nullptr) == ARCHIVE_OK;
  if (!ok) return fail(w->libarchiveFailure().error());
  return w;
}

long ZipWriter::collect(archive*, void* self, const void* bytes, std::size_t n) {
  static_cast<ZipWriter*>(self)->staged_.append(static_cast<const char*>(bytes), n);
  return static_cast<long>(n);
}

Status ZipWriter::libarchiveFailure() {
  const char* text = archive_error_string(zip_);
  failed_ = Error(text != nullptr ? text : "zip writer failed");
  return fail(*failed_);
}

Status ZipWriter::deliver() {
  if (failed_) return fail(*failed_);
  if (staged_.empty()) return {};
  auto sent = sink_(staged_);
  staged_.clear();
  if (!sent) failed_ = sent.error();
  return sent;
}

Status ZipWriter::AddEntry(const std::string& name, std::optional<std::int64_t> mtime_ns) {
  if (failed_) return fail(*failed_);
  if (!undated_.empty() && archive_write_finish_entry(zip_) != ARCHIVE_OK) return libarchiveFailure();
  const std::size_t at = staged_.size();
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname_utf8(entry, name.c_str());
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0644);
  if (mtime_ns) archive_entry_set_mtime(entry, *mtime_ns / 1000000000, static_cast<long>(*mtime_ns % 1000000000));
  const int rc = archive_write_header(zip_, entry);
  archive_entry_free(entry);
  if (rc != ARCHIVE_OK) return libarchiveFailure();
  // libarchive has no entry without a time and writes 1980-01-01 for one: the fields are cleared
  // in the header it just wrote, and in its central directory entry at the end.
  if (!mtime_ns) {
    if (staged_.compare(at, kLocalHeader.size(), kLocalHeader) != 0) return fail("zip writer: no local header written");
    zeroDosTime(staged_, at + 10);
  }
  undated_.push_back(!mtime_ns);
  return deliver();
}

Status ZipWriter::Write(std::string_view bytes) {
  if (failed_) return fail(*failed_);
  while (!bytes.empty()) {
    la_ssize_t n = archive_write_data(zip_, bytes.data(), bytes.size());
    if (n <= 0) return libarchiveFailure();
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return deliver();
}

Status ZipWriter::Close() {
  if (zip_ == nullptr) return fail("zip writer: closed");
  if (failed_) return fail(*failed_);
  if (!undated_.empty() && archive_write_finish_entry(zip_) != ARCHIVE_OK) return libarchiveFailure();
  std::size_t at = staged_.size();
  if (archive_write_close(zip_) != ARCHIVE_OK) return libarchiveFailure();
  for (std::size_t i = 0; i < undated_.size(); ++i) {
    if (at + kCentralFixed > staged_.size() || staged_.compare(at, kCentralHeader.size(), kCentralHeader) != 0)
      return fail("zip writer: central directory not where it was written");
    if (undated_[i]) zeroDosTime(staged_, at + 12);
    at += kCentralFixed + le16(staged_, at + 28) + le16(staged_, at + 30) + le16(staged_, at + 32);
  }
  archive_write_free(zip_);
  zip_ = nullptr;
  return deliver();
}

}  // namespace zx::zip
