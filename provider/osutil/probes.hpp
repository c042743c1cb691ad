#pragma once

// Small file-system probes.

#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "platform/fs/fs.hpp"

namespace zx::skyfold::osutil {

// True when the error, through any wrapping, is Windows error 2, 3 or 53.
bool StatErrNotFound(const zx::Error& err);

// The path's file information (links followed); none, without error, when it is not there.
zx::Result<std::optional<platform::fs::FileInfo>> Exists(std::string_view path);

// Whether the file could be opened for writing now: false without error while another handle
// holds it without write sharing; true for a missing file, which blocks nothing.
zx::Result<bool> CanAcquireWriteAccess(std::string_view fullPath);

}  // namespace zx::skyfold::osutil
