#pragma once

// A request body too large to hold in memory, kept in an owner-only temporary file that has no
// name: nobody else can open it, and it is gone as soon as the last holder lets go, even when
// the process dies.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::net {

class SpooledBody {
 public:
  // A new empty file in `dir` (the system's temporary folder when empty).
  static Result<std::unique_ptr<SpooledBody>> Create(const std::string& dir);
  ~SpooledBody();
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;

  Status Append(std::string_view bytes);
  // Maps what was written for reading; no appends after.
  Status Finish();

  std::size_t size() const { return size_; }
  // Every byte, once finished.
  std::string_view bytes() const;

 private:
  SpooledBody() = default;

  int fd_ = -1;
  std::size_t size_ = 0;
  void* map_ = nullptr;
};

}  // namespace zx::net
