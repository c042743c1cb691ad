/*
 * Computes ids of parameterized interfaces by hashing a signature text after a fixed namespace,
 * and builds the texts that go in. The work happens in SignatureID; the text variants differ only
 * in passing the result through IdText, which marks a null id.
 */
#include "provider/winrt/guid.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "common/digest.hpp"
#include "common/uuid.hpp"

namespace zx::skyfold::winrt {
namespace {

using platform::win32::GUIDFromBytes;

// {11f47ad5-7b73-42c0-abae-878b1e16adee}, the Windows Runtime's namespace id, in big-endian
// field order.
constexpr unsigned char kWinRTNamespace[16] = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                                0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};

// The text form of a computed id; the null id stands for a failed hash, which reads back as null.
std::string IdText(const GUID& id) { return IsNullGUID(id) ? "_ERROR_" : GUIDToString(id); }

}  // namespace

bool IsNullGUID(const GUID& id) {
  if (id.Data1 != 0 || id.Data2 != 0 || id.Data3 != 0) return false;
  for (auto b : id.Data4) {
    if (b != 0) return false;
  }
  return true;
}

GUID SignatureID(std::string_view signature) {
  std::string data(reinterpret_cast<const char*>(kWinRTNamespace), sizeof kWinRTNamespace);
  data.append(signature);
  const std::string digest = digest::sha1(data);
  // SHA-1 gives 20 bytes, of which the id takes the first 16; a shorter digest means that hashing
  // failed.
  if (digest.size() < 16) return GUID{};
  uuid::Bytes bytes{};
  std::copy_n(digest.begin(), bytes.size(), bytes.begin());
  // Only the high nibble changes: 0xA9 becomes 0x59, so the third group of the printed id starts
  // with 5.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x50);  // version 5
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
  return GUIDFromBytes(bytes);
}

std::string guidFromSignature(std::string_view signature) { return IdText(SignatureID(signature)); }

GUID ParameterizedInstanceID(std::string_view baseGUID, const std::vector<std::string>& signatures) {
  // Doubled braces print as one, so a base B with arguments x and y gives pinterface({B};x;y). The
  // text is hashed byte for byte, so letter case and separators change the id.
  return SignatureID(fmt::format("pinterface({{{}}};{})", baseGUID, fmt::join(signatures, ";")));
}

std::string ParameterizedInstanceGUID(std::string_view baseGUID, const std::vector<std::string>& signatures) {
  return IdText(ParameterizedInstanceID(baseGUID, signatures));
}

std::string RuntimeClassSignature(std::string_view className, std::string_view defaultInterface) {
  return fmt::format("rc({};{})", className, defaultInterface);
}

}  // namespace zx::skyfold::winrt
