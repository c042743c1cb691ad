#pragma once

#include <string_view>

#include "common/error.hpp"

namespace zx::skyfold::storageapi {

// A failed step of the registration, named by its text in front of Windows' error.
inline zx::Status WrapStep(zx::Status s, std::string_view failure) {
  if (!s) return zx::fail(s.error().wrap(failure));
  return {};
}

}  // namespace zx::skyfold::storageapi
