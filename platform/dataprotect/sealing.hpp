#pragma once

// The sealing under one identity's key that Protect and CryptProtectData share.

#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::dataprotect::detail {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// "ZembrixDataProtection/user.key" below an identity's local application data.
std::string KeyFileIn(const std::string& local_app_data);
// The key kept in that file, made on first use.
Result<Key> KeyInFolder(const std::string& local_app_data);

// The format byte, a fresh nonce and the secretbox of the plain text.
std::string Seal(const Key& key, std::string_view plain, unsigned char format);
// Whether the value is long enough and starts with the format byte.
bool IsSealedForm(std::string_view sealed, unsigned char format);
// kErrDoesNotOpen unless the value is of the format and sealed under the key, unchanged.
Result<std::string> Open(const Key& key, std::string_view sealed, unsigned char format);

}  // namespace zx::platform::dataprotect::detail
