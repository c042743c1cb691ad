#include "navwatch/src/websocket/navigation_event.hpp"

namespace zx::navwatch::websocket {

namespace {

constexpr std::uint64_t kPathKey = (1 << 3) | 2;  // field 1, length-delimited

std::size_t varint_size(std::uint64_t value) {
  std::size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace

void write_varint(std::uint64_t value, std::string& buffer) {
  while (value >= 0x80) {
    buffer.push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  buffer.push_back(static_cast<char>(value));
}

std::string encode_navigation_event(std::string_view path) {
  std::string out;
  if (path.empty()) return out;  // proto3 leaves a field at its default out
  out.reserve(1 + varint_size(path.size()) + path.size());
  write_varint(kPathKey, out);
  write_varint(path.size(), out);
  out.append(path);
  return out;
}

}  // namespace zx::navwatch::websocket
