#pragma once

// Inside common/net only: the buffer a WebSocket message is read into, a string that is then
// handed out whole, so a block is neither copied out of a buffer nor grown into place.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/overwrite.hpp"

namespace zx::net::wsdetail {

// A dynamic buffer over a string that, unlike Asio's dynamic_string_buffer, does not zero-fill
// the room it prepares: the read writes over all of it.
class MessageBuffer {
 public:
  using const_buffers_type = boost::asio::const_buffer;
  using mutable_buffers_type = boost::asio::mutable_buffer;

  explicit MessageBuffer(std::string& s) : s_(s), size_(s.size()) {}

  std::size_t size() const { return size_; }
  std::size_t max_size() const { return s_.max_size(); }
  std::size_t capacity() const { return s_.capacity(); }
  const_buffers_type data() const { return {s_.data(), size_}; }
  mutable_buffers_type prepare(std::size_t n) {
    if (n > max_size() - size_) throw std::length_error("websocket message too large");
    if (size_ + n > s_.capacity()) s_.reserve(std::max(size_ + n, 2 * s_.capacity()));
    ResizeForOverwrite(s_, size_ + n);
    return {s_.data() + size_, n};
  }
  void commit(std::size_t n) {
    size_ += std::min(n, s_.size() - size_);
    s_.resize(size_);
  }
  void consume(std::size_t n) {
    n = std::min(n, size_);
    s_.erase(0, n);
    size_ -= n;
  }

 private:
  std::string& s_;
  std::size_t size_;
};

// Room for a message of n bytes. For one of a block's size the memory is made present at once:
// a fresh block buffer (a kept one leaves nothing to reuse) otherwise takes a page fault for
// every page as the read first touches it, hundreds a block.
inline void ReserveMessage(std::string& s, std::size_t n) {
  constexpr std::size_t kPopulateFrom = 256 * 1024;
  s.reserve(n);
  if (s.capacity() < kPopulateFrom) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(s.data()) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(s.data()) + s.capacity()) & ~(page - 1);
  // Only a speed-up: where the kernel lacks it, the pages come as the read touches them.
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
}

}  // namespace zx::net::wsdetail
