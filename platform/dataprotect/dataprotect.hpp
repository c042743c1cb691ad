#pragma once

// Sealing of local secrets to the current user, in place of the Windows data protection API:
// what Protect seals only Unprotect of the same user opens. The user's key is 32 random bytes
// made on first use in a file only that user can read (0600, in a 0700 folder), kept beside
// the user's local application data and never inside a program's data folder, so a copied
// data folder carries no usable secret.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::dataprotect {

inline constexpr ErrorKind kErrDoesNotOpen{"protected data does not open"};

Result<std::string> Protect(std::string_view plain);
// kErrDoesNotOpen for a value that is not sealed by this user's key or was changed.
Result<std::string> Unprotect(std::string_view sealed);

// Where the user's key is kept: "<local application data>/ZembrixDataProtection/user.key".
Result<std::string> KeyFilePath();

}  // namespace zx::platform::dataprotect
