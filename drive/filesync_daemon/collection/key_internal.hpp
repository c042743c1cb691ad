#pragma once

// Helpers shared by the key sources; not for use outside them.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::collection::keyimpl {

// Makes sure the sodium library is initialised; safe to call from any thread.
Status ensureSodium();

// Writes a line to standard output, as the key code does where the random source fails.
void printStdout(std::string_view text);

std::string base64Encode(std::string_view bytes);
Result<std::string> base64Decode(std::string_view text);

std::string sha256(std::string_view bytes);
std::string sha512(std::string_view bytes);
std::string hmacSha256(std::string_view key, std::string_view message);

}  // namespace zx::collection::keyimpl
