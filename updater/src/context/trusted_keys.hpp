#pragma once

// The keys that may sign package archives, as texts of 64 lower-case hexadecimal digits. Each
// executable links exactly one key library that defines them: the product program the
// maker's key, the test program the key its stand-in registry signs with.

#include <span>
#include <string_view>

namespace zx::updater::context {

std::span<const std::string_view> built_in_trusted_keys();

// Whether the registry may be reached over plain http at 127.0.0.1: only the test program,
// whose registry is the loopback stand-in, allows it; the product speaks https only.
bool allows_loopback_http();

}  // namespace zx::updater::context
