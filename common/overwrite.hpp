#pragma once

#include <cstddef>
#include <string>

namespace zx {

// Sizes s to n bytes that the caller is about to write over whole, so that a block-sized string
// is not zero-filled first. The size is never taken from the operation's second argument:
// libstdc++ 12 passes the grown capacity there, not n.
inline void ResizeForOverwrite(std::string& s, std::size_t n) {
  s.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
}

}  // namespace zx
