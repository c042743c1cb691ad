#include "provider/winrt/guid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/digest.hpp"
#include "common/hex.hpp"

namespace zx::skyfold::winrt {
namespace {

// {11f47ad5-7b73-42c0-abae-878b1e16adee}, the Windows Runtime's namespace id, in big-endian
// field order.
constexpr unsigned char kWinRTNamespace[16] = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                                0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};

std::uint32_t BigEndian(const std::string& bytes, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

}  // namespace

GUID GUIDFromString(std::string_view text) {
  std::string digits;
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash != (text[i] == '-')) return GUID{};
      if (!dash) digits.push_back(text[i]);
    }
  } else if (text.size() == 32) {
    digits = std::string(text);
  } else {
    return GUID{};
  }
  auto bytes = hex::decode(digits);
  if (!bytes || bytes->size() != 16) return GUID{};
  GUID id{};
  id.Data1 = BigEndian(*bytes, 0, 4);
  id.Data2 = static_cast<std::uint16_t>(BigEndian(*bytes, 4, 2));
  id.Data3 = static_cast<std::uint16_t>(BigEndian(*bytes, 6, 2));
  for (int i = 0; i < 8; ++i) id.Data4[i] = static_cast<std::uint8_t>((*bytes)[8 + i]);
  return id;
}

bool IsNullGUID(const GUID& id) {
  if (id.Data1 != 0 || id.Data2 != 0 || id.Data3 != 0) return false;
  for (auto b : id.Data4) {
    if (b != 0) return false;
  }
  return true;
}

std::string GUIDToString(const GUID& id) {
  return fmt::format("{{{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}", id.Data1, id.Data2,
                     id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                     id.Data4[7]);
}

std::string guidFromSignature(std::string_view signature) {
  std::string data(reinterpret_cast<const char*>(kWinRTNamespace), sizeof kWinRTNamespace);
  data.append(signature);
  std::string digest = digest::sha1(data);
  if (digest.size() < 16) return "_ERROR_";
  GUID id{};
  id.Data1 = BigEndian(digest, 0, 4);
  id.Data2 = static_cast<std::uint16_t>(BigEndian(digest, 4, 2));
  id.Data3 = static_cast<std::uint16_t>((BigEndian(digest, 6, 2) & 0x0FFF) | 0x5000);
  id.Data4[0] = static_cast<std::uint8_t>((static_cast<unsigned char>(digest[8]) & 0x3F) | 0x80);
  for (int i = 1; i < 8; ++i) id.Data4[i] = static_cast<std::uint8_t>(digest[8 + i]);
  return GUIDToString(id);
}

std::string ParameterizedInstanceGUID(std::string_view baseGUID, const std::vector<std::string>& signatures) {
  return guidFromSignature(fmt::format("pinterface({{{}}};{})", baseGUID, fmt::join(signatures, ";")));
}

std::string RuntimeClassSignature(std::string_view className, std::string_view defaultInterface) {
  return fmt::format("rc({};{})", className, defaultInterface);
}

}  // namespace zx::skyfold::winrt
