#pragma once

// The operations of this package on an opened path: the path opened as the open routine opens
// it, the operation run on the handle, the handle closed whatever the outcome.

#include <functional>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "platform/win32/types.hpp"
#include "provider/osutil/open.hpp"

namespace zx::skyfold::placeholder {

template <class T>
zx::Result<T> OnOpenPath(std::string_view path, const std::function<zx::Result<T>(const osutil::OpenResult&)>& op) {
  auto done = osutil::OpenReturnValueClose<T>(path, op);
  if (done.Err) return zx::fail(std::move(*done.Err));
  return std::move(done.Value);
}

inline zx::Status OnOpenPath(std::string_view path, const std::function<zx::Status(platform::win32::HANDLE)>& op) {
  auto done = osutil::OpenReturnValueClose<osutil::NoValue>(
      path, [&](const osutil::OpenResult& opened) -> zx::Result<osutil::NoValue> {
        if (auto ran = op(opened.Handle); !ran) return zx::fail(ran.error());
        return osutil::NoValue{};
      });
  if (done.Err) return zx::fail(std::move(*done.Err));
  return {};
}

}  // namespace zx::skyfold::placeholder
