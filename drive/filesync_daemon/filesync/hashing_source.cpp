/*
 * Passes reads through to inner_ and feeds the bytes that came back into one running SHA-256 in
 * file order, with next_ as the count of bytes hashed so far.
 */
#include "drive/filesync_daemon/filesync/hashing_source.hpp"

#include "common/hex.hpp"

namespace zx::filesync {

Result<std::int64_t> HashingSource::FileSize() const {
  auto size = inner_.FileSize();
  if (size) {
    std::lock_guard lock(mu_);
    size_ = *size;
  }
  return size;
}

Result<fsutil::ReadResult> HashingSource::ReadAt(std::span<char> p, std::int64_t off) const {
  // The read runs outside the lock, so parallel reads wait for each other just while hashing.
  auto got = inner_.ReadAt(p, off);
  if (got) take(off, std::string_view(p.data(), got->n));
  return got;
}

Result<std::string> HashingSource::Hash() const {
  std::lock_guard lock(mu_);
  if (size_ < 0 || next_ != size_ || !early_.empty()) return fail("the local copy changed size while it was uploaded");
  return hex::encode(hasher_.finish());
}

void HashingSource::take(std::int64_t off, std::string_view bytes) const {
  std::lock_guard lock(mu_);
  if (off != next_) {
    // A range read again gives nothing new; one ahead waits for those before it.
    if (off > next_) early_.emplace(off, std::string(bytes));
    return;
  }
  hasher_.update(bytes);
  next_ += static_cast<std::int64_t>(bytes.size());
  // With reads of five bytes at 15, 5, 10 and then 0, the last one moves next_ to 5 and this loop
  // takes 5, 10 and 15, ending at 20.
  for (auto it = early_.begin(); it != early_.end() && it->first <= next_; it = early_.erase(it)) {
    if (it->first != next_) continue;
    hasher_.update(it->second);
    next_ += static_cast<std::int64_t>(it->second.size());
  }
}

}  // namespace zx::filesync
