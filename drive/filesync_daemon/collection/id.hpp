#pragma once

// Identifiers (16 bytes) and versions (32 bytes) of collections, entries, nodes, groups and
// requests, with every text form in which they leave the process, and block ids.

#include <fmt/core.h>
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::collection {

// The fixed-size byte value that ids and versions share: held by value, compared bytewise,
// all zero when it means none. There is no order.
template <std::size_t N>
class FixedBytes {
 public:
  static constexpr std::size_t kSize = N;

  constexpr FixedBytes() = default;
  explicit constexpr FixedBytes(const std::array<std::uint8_t, N>& b) : b_(b) {}

  // Standard base64 with padding: the form of logs and JSON.
  std::string String() const;
  // A JSON string holding String().
  std::string MarshalJSON() const;

  bool IsZero() const { return *this == FixedBytes{}; }
  const std::array<std::uint8_t, N>& array() const { return b_; }
  std::uint8_t* data() { return b_.data(); }
  const std::uint8_t* data() const { return b_.data(); }
  static constexpr std::size_t size() { return N; }
  // The raw bytes, as protocol messages carry them.
  std::string_view view() const { return {reinterpret_cast<const char*>(b_.data()), N}; }
  std::string str() const { return std::string(view()); }

  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;

 protected:
  std::array<std::uint8_t, N> b_{};
};

// A 16-byte identifier of a collection, entry, node, group or request.
class ID : public FixedBytes<16> {
 public:
  using FixedBytes::FixedBytes;

  // base64url with padding (24 characters): the form of the loopback interface.
  std::string URLEncode() const;
  // 8-4-4-4-12 lower-case hex digits, the bytes in order.
  std::string UUID() const;
  // Reads a JSON string of padded standard base64 that decodes to exactly 16 bytes.
  Status UnmarshalJSON(std::string_view json);

  friend bool operator==(const ID&, const ID&) = default;
};

// A 32-byte entry version; a fresh one is simply a new random value.
class Version : public FixedBytes<32> {
 public:
  using FixedBytes::FixedBytes;

  // Hex groups of bytes 0-3, 4-5, 6-7, 8-9 and 10-31 joined by "-" (68 characters).
  std::string UUID() const;
  // Reads a JSON string of padded standard base64 that decodes to exactly 32 bytes.
  Status UnmarshalJSON(std::string_view json);

  friend bool operator==(const Version&, const Version&) = default;
};

extern template class FixedBytes<16>;
extern template class FixedBytes<32>;

// The name of an encrypted block: 64 lower-case hex digits of its SHA-256.
class BlockID {
 public:
  BlockID() = default;
  explicit BlockID(std::string text) : text_(std::move(text)) {}
  const std::string& String() const { return text_; }
  friend bool operator==(const BlockID&, const BlockID&) = default;

 private:
  std::string text_;
};

// Fresh values from the operating system's secure random source.
Result<ID> NewID();
Result<Version> NewVer();

// UUID text in any of its usual forms (see common/uuid.hpp) to an ID.
Result<ID> UUIDToID(std::string_view text);
// Padded base64url to an ID: the first 16 decoded bytes, zero-filled when fewer.
Result<ID> Base64URLIDToID(std::string_view text);
// The UUID text of exactly 16 bytes.
Result<std::string> ByteToUUID(std::string_view bytes);

// The first 16 (32) bytes of a protocol byte field; a shorter or empty field is zero-filled.
ID ToID(std::string_view bytes);
ID ToID(std::span<const std::uint8_t> bytes);
Version ToVersion(std::string_view bytes);
Version ToVersion(std::span<const std::uint8_t> bytes);

std::ostream& operator<<(std::ostream& os, const ID& id);
std::ostream& operator<<(std::ostream& os, const Version& v);
std::ostream& operator<<(std::ostream& os, const BlockID& b);

// JSON records hold the standard base64 text; reading anything else throws a JSON error.
void to_json(nlohmann::json& j, const ID& id);
void from_json(const nlohmann::json& j, ID& id);
void to_json(nlohmann::json& j, const Version& v);
void from_json(const nlohmann::json& j, Version& v);

}  // namespace zx::collection

template <>
struct std::hash<zx::collection::ID> {
  std::size_t operator()(const zx::collection::ID& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};
template <>
struct std::hash<zx::collection::Version> {
  std::size_t operator()(const zx::collection::Version& v) const noexcept {
    return std::hash<std::string_view>{}(v.view());
  }
};
template <>
struct std::hash<zx::collection::BlockID> {
  std::size_t operator()(const zx::collection::BlockID& b) const noexcept {
    return std::hash<std::string>{}(b.String());
  }
};

// Formatted as their default text form: base64 for ids and versions, the text for block ids.
template <>
struct fmt::formatter<zx::collection::ID> : fmt::formatter<std::string_view> {
  auto format(const zx::collection::ID& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
template <>
struct fmt::formatter<zx::collection::Version> : fmt::formatter<std::string_view> {
  auto format(const zx::collection::Version& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
template <>
struct fmt::formatter<zx::collection::BlockID> : fmt::formatter<std::string_view> {
  auto format(const zx::collection::BlockID& b, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(b.String(), ctx);
  }
};
