#pragma once

// Failed Windows Runtime and COM calls as errors that keep their HRESULT through any wrapping.

#include <optional>

#include "common/error.hpp"
#include "provider/winrt/base.hpp"

namespace zx::skyfold::winrt {

struct ComErrorDetail : zx::ErrorDetail {
  explicit ComErrorDetail(HRESULT code) : hr(code) {}
  HRESULT hr;
};

// The system's text for the code, or "error %d (FormatMessage failed with: %v)".
zx::Error NewComError(HRESULT hr);
// The HRESULT of the innermost COM error in the chain.
std::optional<HRESULT> HResultOf(const zx::Error& err);
// Zero is success; every other result, positive ones included, is the error.
zx::Status Check(HRESULT hr);

}  // namespace zx::skyfold::winrt
