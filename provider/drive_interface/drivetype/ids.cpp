#include "provider/drive_interface/drivetype/ids.hpp"

#include <openssl/rand.h>

#include <algorithm>

#include "common/base64.hpp"

namespace zx::skyfold::drivetype {
namespace {

template <class Out>
Out CopyPrefix(std::span<const std::uint8_t> bytes) {
  Out out{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
  return out;
}

std::span<const std::uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string ID::URLEncode() const { return base64::encode(*this, base64::Variant::url); }
std::string ID::UUID() const { return uuid::format(*this); }
bool ID::IsZero() const {
  return std::all_of(begin(), end(), [](std::uint8_t b) { return b == 0; });
}

std::string Version::String() const { return URLEncode(); }
std::string Version::URLEncode() const { return base64::encode(*this, base64::Variant::url); }

ID ToID(std::span<const std::uint8_t> bytes) { return CopyPrefix<ID>(bytes); }
ID ToID(std::string_view bytes) { return ToID(AsBytes(bytes)); }
Version ToVersion(std::span<const std::uint8_t> bytes) { return CopyPrefix<Version>(bytes); }
Version ToVersion(std::string_view bytes) { return ToVersion(AsBytes(bytes)); }

zx::Result<ID> Base64URLIDToID(std::string_view text) {
  std::string clean(text);
  std::erase_if(clean, [](char c) { return c == '\r' || c == '\n'; });
  auto bytes = base64::decode(clean, base64::Variant::url);
  if (!bytes) return std::unexpected(bytes.error().wrap("failed to decode base64 URL"));
  return ToID(*bytes);
}

zx::Result<ID> UUIDToID(std::string_view text) {
  auto bytes = uuid::parse(text);
  if (!bytes) return std::unexpected(bytes.error().wrap("failed to parse UUID"));
  return ToID(*bytes);
}

zx::Result<Version> NewVersion() {
  Version v{};
  if (RAND_bytes(v.data(), static_cast<int>(v.size())) != 1) return zx::fail("failed to generate new version");
  return v;
}

zx::Result<zx::uuid::Bytes> ToUUID(const ID& id, std::string_view failure) {
  auto parsed = uuid::parse(id.UUID());
  if (!parsed) return std::unexpected(parsed.error().wrap(failure));
  return *parsed;
}

}  // namespace zx::skyfold::drivetype
