#pragma once

// Telling Explorer that the provider changed placeholders behind its back, so that its view and
// overlay icons follow.

#include <string>

#include "common/log/logger.hpp"

namespace zx::skyfold::callback {

// Tell Explorer that a folder's content, or an item and its folder, changed. Failures are
// logged only.
void NotifyShellForDirectoryContent(const std::string& dirPath, const zx::log::Entry& logEntry);
void NotifyShellForNewPlaceholder(const std::string& fullPath, const zx::log::Entry& logEntry);

}  // namespace zx::skyfold::callback
