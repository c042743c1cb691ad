#include "drive/filesync_daemon/collection/id.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include "common/base64.hpp"
#include "common/hex.hpp"
#include "common/uuid.hpp"

namespace zx::collection {

namespace {

// Fills the buffer from the kernel's secure source. On failure the source's text also goes to
// standard output, where an operator running the command line sees it.
Status readRandom(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::string why = std::strerror(errno);
      std::fputs(("rand.Read: " + why).c_str(), stdout);
      std::fflush(stdout);
      return fail(why);
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

template <class T>
T fromBytes(std::string_view bytes) {
  std::array<std::uint8_t, T::kSize> b{};
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), std::min(bytes.size(), T::kSize));
  return T(b);
}

std::string_view asText(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Reads a JSON string of padded standard base64 that decodes to exactly T::kSize bytes.
template <class T>
Result<T> fromJsonValue(const nlohmann::json& j, std::string_view typeName) {
  if (!j.is_string()) return fail(fmt::format("cannot read {} from JSON {}", typeName, j.type_name()));
  auto decoded = base64::decode(j.get_ref<const std::string&>(), base64::Variant::standard);
  if (!decoded) return fail(decoded.error());
  if (decoded->size() != T::kSize)
    return fail(fmt::format("decoded data length does not match {} length", typeName));
  return fromBytes<T>(*decoded);
}

template <class T>
Result<T> fromJson(std::string_view json, std::string_view typeName) {
  const auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return fail(fmt::format("invalid JSON for {}", typeName));
  return fromJsonValue<T>(j, typeName);
}

}  // namespace

template <std::size_t N>
std::string FixedBytes<N>::String() const {
  return base64::encode(view(), base64::Variant::standard);
}
template <std::size_t N>
std::string FixedBytes<N>::MarshalJSON() const {
  return nlohmann::json(String()).dump();
}
template class FixedBytes<16>;
template class FixedBytes<32>;

std::string ID::URLEncode() const { return base64::encode(view(), base64::Variant::url); }
std::string ID::UUID() const { return uuid::format(std::span<const std::uint8_t, kSize>(b_)); }

Status ID::UnmarshalJSON(std::string_view json) {
  auto id = fromJson<ID>(json, "ID");
  if (!id) return fail(id.error());
  *this = *id;
  return {};
}


std::string Version::UUID() const {
  const std::span<const std::uint8_t> b(b_);
  return fmt::format("{}-{}-{}-{}-{}", hex::encode(b.subspan(0, 4)), hex::encode(b.subspan(4, 2)),
                     hex::encode(b.subspan(6, 2)), hex::encode(b.subspan(8, 2)),
                     hex::encode(b.subspan(10)));
}

Status Version::UnmarshalJSON(std::string_view json) {
  auto v = fromJson<Version>(json, "Version");
  if (!v) return fail(v.error());
  *this = *v;
  return {};
}

Result<ID> NewID() {
  std::array<std::uint8_t, ID::kSize> b{};
  if (auto s = readRandom(b); !s) return fail(s.error());
  return ID(b);
}

Result<Version> NewVer() {
  std::array<std::uint8_t, Version::kSize> b{};
  if (auto s = readRandom(b); !s) return fail(s.error());
  return Version(b);
}

Result<ID> UUIDToID(std::string_view text) {
  auto b = uuid::parse(text);
  if (!b) return fail(b.error());
  return ID(*b);
}

Result<ID> Base64URLIDToID(std::string_view text) {
  auto decoded = base64::decode(text, base64::Variant::url);
  if (!decoded) return fail(decoded.error());
  return fromBytes<ID>(*decoded);
}

Result<std::string> ByteToUUID(std::string_view bytes) {
  if (bytes.size() != ID::kSize) return fail(fmt::format("invalid UUID (got {} bytes)", bytes.size()));
  return fromBytes<ID>(bytes).UUID();
}

ID ToID(std::string_view bytes) { return fromBytes<ID>(bytes); }
ID ToID(std::span<const std::uint8_t> bytes) { return fromBytes<ID>(asText(bytes)); }
Version ToVersion(std::string_view bytes) { return fromBytes<Version>(bytes); }
Version ToVersion(std::span<const std::uint8_t> bytes) { return fromBytes<Version>(asText(bytes)); }

std::ostream& operator<<(std::ostream& os, const ID& id) { return os << id.String(); }
std::ostream& operator<<(std::ostream& os, const Version& v) { return os << v.String(); }
std::ostream& operator<<(std::ostream& os, const BlockID& b) { return os << b.String(); }

void to_json(nlohmann::json& j, const ID& id) { j = id.String(); }
void to_json(nlohmann::json& j, const Version& v) { j = v.String(); }

void from_json(const nlohmann::json& j, ID& id) {
  auto r = fromJsonValue<ID>(j, "ID");
  if (!r) throw nlohmann::json::other_error::create(501, r.error().message(), &j);
  id = *r;
}

void from_json(const nlohmann::json& j, Version& v) {
  auto r = fromJsonValue<Version>(j, "Version");
  if (!r) throw nlohmann::json::other_error::create(501, r.error().message(), &j);
  v = *r;
}

}  // namespace zx::collection
