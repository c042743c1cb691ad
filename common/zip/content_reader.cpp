#include "common/zip/content_reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace zx::zip {
namespace {

constexpr std::size_t kReadBlock = 64 * 1024;

class PlainReader final : public ContentReader {
 public:
  explicit PlainReader(int fd) : fd_(fd) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return fail(std::string("read: ") + std::strerror(errno));
    }
  }

 private:
  int fd_;
};

// A compressed stream read through libarchive's decompression filters with its "raw" format:
// the one entry is the decoded stream.
class FilterReader final : public ContentReader {
 public:
  FilterReader() : a_(archive_read_new()) {}
  ~FilterReader() override { archive_read_free(a_); }
  FilterReader(const FilterReader&) = delete;
  FilterReader& operator=(const FilterReader&) = delete;

  // The filter is one of ARCHIVE_FILTER_GZIP or ARCHIVE_FILTER_BZIP2.
  Status Open(int fd, int filter) {
    if (filter == ARCHIVE_FILTER_GZIP) {
      archive_read_support_filter_gzip(a_);
    } else {
      archive_read_support_filter_bzip2(a_);
    }
    archive_read_support_format_raw(a_);
    archive_entry* entry = nullptr;
    if (archive_read_open_fd(a_, fd, kReadBlock) != ARCHIVE_OK || archive_read_next_header(a_, &entry) != ARCHIVE_OK) {
      return fail(error());
    }
    // Without the filter's signature libarchive would hand the bytes through undecoded.
    if (archive_filter_code(a_, 0) != filter) {
      return fail(filter == ARCHIVE_FILTER_GZIP ? "gzip: invalid header" : "bzip2 data invalid: bad magic value");
    }
    return {};
  }

  Result<std::size_t> Read(std::span<char> buf) override {
    la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
    if (n < 0) return fail(error());
    return static_cast<std::size_t>(n);
  }

 private:
  std::string error() const {
    const char* text = archive_error_string(a_);
    return text != nullptr ? text : "unreadable compressed data";
  }
  archive* a_;
};

}  // namespace

Result<std::unique_ptr<ContentReader>> OpenContent(int fd, Compression compression) {
  if (compression == Compression::kNone) return std::make_unique<PlainReader>(fd);
  auto reader = std::make_unique<FilterReader>();
  if (auto opened = reader->Open(fd, compression == Compression::kGzip ? ARCHIVE_FILTER_GZIP : ARCHIVE_FILTER_BZIP2);
      !opened)
    return fail(opened.error());
  return reader;
}

}  // namespace zx::zip
