#pragma once

// The one data message the listener sends: a NavigationEvent of explorer.proto, written by hand
// in the bytes a standard encoder gives (key 0x0A, the path's length as a varint, its UTF-8
// bytes; nothing at all for an empty path).

#include <cstdint>
#include <string>
#include <string_view>

namespace zx::navwatch::websocket {

// Appends `value` as a base-128 varint, low-order group first (1 to 10 bytes).
void write_varint(std::uint64_t value, std::string& buffer);

// The message for one folder path, in a buffer allocated once at its final size.
std::string encode_navigation_event(std::string_view path);

}  // namespace zx::navwatch::websocket
