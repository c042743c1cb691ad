#pragma once

// A ZIP archive written as it goes: every entry compressed with Deflate and of a size not known
// in advance, the archive's bytes handed to a sink at the end of every call, so that nothing but
// the entry being compressed is held in memory.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

struct archive;

namespace zx::zip {

class ZipWriter {
 public:
  // Takes the archive's bytes in order; a failure ends the archive, as a failure of the writer
  // itself does.
  using Sink = std::function<Status(std::string_view bytes)>;

  static Result<std::unique_ptr<ZipWriter>> Open(Sink sink);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // Ends the entry before it and starts a regular one. Without a modification time the entry's
  // DOS date and time fields are 0.
  Status AddEntry(const std::string& name, std::optional<std::int64_t> mtime_ns);
  Status Write(std::string_view bytes);
  // Ends the last entry and writes the central directory; the writer takes nothing after it.
  Status Close();

 private:
  explicit ZipWriter(Sink sink);
  static long collect(archive*, void* self, const void* bytes, std::size_t n);
  // Ends the archive: every later call gives the same error.
  Status libarchiveFailure();
  Status deliver();

  archive* zip_ = nullptr;
  Sink sink_;
  std::string staged_;
  std::vector<bool> undated_;
  std::optional<Error> failed_;
};

}  // namespace zx::zip
