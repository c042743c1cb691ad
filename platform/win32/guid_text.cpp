/*
 * Converts GUIDs to and from text; parsing goes through uuid::parse to 16 bytes and then
 * GUIDFromBytes, so byte order is settled in one place.
 */
#include "platform/win32/guid_text.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zx::platform::win32 {

std::string GUIDToString(const GUID& id) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", id.Data1, id.Data2,
                     id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                     id.Data4[7]);
}

GUID GUIDFromBytes(const uuid::Bytes& b) {
  GUID id{};
  // Shifts rather than a memory copy keep the result independent of the host's byte order: bytes
  // 00 11 22 33 give 0x00112233.
  id.Data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
             static_cast<std::uint32_t>(b[2]) << 8 | b[3];
  id.Data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  id.Data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
  std::copy(b.begin() + 8, b.end(), id.Data4);
  return id;
}

GUID GUIDFromString(std::string_view text) {
  const bool braced = text.size() == 38 && text.front() == '{' && text.back() == '}';
  // Text of 38 characters without both braces stops here and never reaches the parser.
  if (!braced && text.size() != 36 && text.size() != 32) return GUID{};
  auto bytes = uuid::parse(text);
  return bytes ? GUIDFromBytes(*bytes) : GUID{};
}

}  // namespace zx::platform::win32
