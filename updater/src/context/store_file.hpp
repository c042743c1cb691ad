#pragma once

// Reading and replacing one store file. A replacement is written to a temporary file in the
// same folder, flushed and renamed over the old one, so that a crash or a full disk midway
// leaves the old content in place rather than a cut-off file every later command fails on.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::updater::context {

// The file's text; none when it is missing or its existence cannot be told.
Result<std::optional<std::string>> read_store_file(const std::filesystem::path& path);
Status replace_store_file(const std::filesystem::path& path, std::string_view content);

namespace testing {
// Runs after the temporary file is flushed and before the rename; an error stops the write
// there, as a crash would.
void set_before_rename_hook(std::function<Status(const std::filesystem::path& temp)> hook);
}  // namespace testing

}  // namespace zx::updater::context
