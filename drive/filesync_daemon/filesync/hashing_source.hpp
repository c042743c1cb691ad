#pragma once

// A readable source that hashes the bytes as an upload reads them, so that what is recorded
// afterwards is the hash of what the server got, even when the file changes while its blocks go
// up. Blocks are read in parallel and in any order: a block that comes early waits here, in
// memory, until the bytes before it have been hashed.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "common/digest.hpp"
#include "common/error.hpp"
#include "drive/filesync_daemon/fsutil/blocks.hpp"

namespace zx::filesync {

class HashingSource final : public fsutil::Readable {
 public:
  explicit HashingSource(const fsutil::Readable& inner) : inner_(inner) {}

  Result<std::int64_t> FileSize() const override;
  Result<fsutil::ReadResult> ReadAt(std::span<char> p, std::int64_t off) const override;
  Result<platform::fs::FileInfo> ReaderStat() const override { return inner_.ReaderStat(); }

  // SHA-256 in lower-case hex of the bytes read, once every byte up to the size last given out
  // was read, in one piece or another; a hole or bytes past that size fail it. Once only.
  Result<std::string> Hash() const;

 private:
  void take(std::int64_t off, std::string_view bytes) const;

  const fsutil::Readable& inner_;
  mutable std::mutex mu_;  // guards what follows
  mutable digest::Sha256 hasher_;
  mutable std::int64_t next_ = 0;
  mutable std::int64_t size_ = -1;
  mutable std::map<std::int64_t, std::string> early_;
};

}  // namespace zx::filesync
