#pragma once

// Identifiers and versions as the drive client names them: 16 and 32 raw bytes, written as
// padded base64url in form fields and UUID text in headers and the provider's logs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/uuid.hpp"

namespace zx::skyfold::drivetype {

inline constexpr std::size_t IDLength = 16;
inline constexpr std::size_t VersionLength = 32;

// The all-zero ID means "none".
struct ID : std::array<std::uint8_t, IDLength> {
  // Padded base64url, 24 characters.
  std::string URLEncode() const;
  // The 8-4-4-4-12 lower-case hexadecimal form.
  std::string UUID() const;
  bool IsZero() const;
};

struct Version : std::array<std::uint8_t, VersionLength> {
  // Padded base64url, 44 characters (the same text as URLEncode).
  std::string String() const;
  std::string URLEncode() const;
};

// The first min(length, 16) bytes in a zero ID.
ID ToID(std::span<const std::uint8_t> bytes);
ID ToID(std::string_view bytes);
// The first min(length, 32) bytes in a zero Version.
Version ToVersion(std::span<const std::uint8_t> bytes);
Version ToVersion(std::string_view bytes);

// Padded URL-safe base64 (carriage returns and line feeds skipped) cut or zero-filled to an ID;
// an empty text is the zero ID.
zx::Result<ID> Base64URLIDToID(std::string_view text);
// Any of the UUID text forms.
zx::Result<ID> UUIDToID(std::string_view text);
// 32 bytes from the cryptographic random source.
zx::Result<Version> NewVersion();

// The UUID value of an ID, by way of its UUID text.
zx::Result<zx::uuid::Bytes> ToUUID(const ID& id, std::string_view failure);

}  // namespace zx::skyfold::drivetype
