#pragma once

// Whether a package archive comes from the maker: its signature text is the standard base64 of
// a 64-byte Ed25519 signature over the archive's bytes, made with one of the trusted keys.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zx::updater::daemon::misc {

bool signature_accepted(std::string_view signature_text, std::string_view archive,
                        std::span<const std::array<std::uint8_t, 32>> trusted_keys);

}  // namespace zx::updater::daemon::misc
