#pragma once

// Node-store records for benchmarks: ids numbered by kind, and the two entry kinds.

#include <cstdint>
#include <cstring>

#include "drive/filesync_daemon/appdata/records.hpp"

namespace zx::bench {

inline constexpr auto kFile = static_cast<appdata::FSType>(0);
inline constexpr auto kDir = static_cast<appdata::FSType>(1);

// The id of the n-th entry of a kind (the first byte).
inline appdata::ID Numbered(std::uint32_t n, std::uint8_t kind) {
  appdata::ID id;
  id.data()[0] = kind;
  std::memcpy(id.data() + 1, &n, sizeof n);
  return id;
}

}  // namespace zx::bench
