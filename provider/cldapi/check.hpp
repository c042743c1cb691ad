#pragma once

// The one place where a platform result becomes an error: the result word (an HRESULT, or a
// Windows error code) is the error's cause, so callers find a particular code through any
// amount of wrapping.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace zx::skyfold::cldapi {

// The platform code an error carries as its cause.
struct PlatformCode : zx::ErrorDetail {
  explicit PlatformCode(std::uint32_t c) : code(c) {}
  std::uint32_t code;
};

// The platform's message for a code; an HRESULT of a Windows error reads as that error.
std::string PlatformMessage(std::uint32_t code);

// None for 0; else the code as the cause, wrapped as "ret: 0x%x" when the last error is 0 or
// the same code, otherwise as "ret: 0x%x, lastErr: %v".
zx::Status CheckReturnValues(std::uint32_t ret, std::uint32_t lastErr);

// The platform code that the error (or one it wraps) carries.
std::optional<std::uint32_t> PlatformCodeOf(const zx::Error& err);
bool HasPlatformCode(const zx::Error& err, std::uint32_t code);

}  // namespace zx::skyfold::cldapi
