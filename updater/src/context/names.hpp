#pragma once

// The texts of the enumerations, as the JSON forms and the diagnostic form spell them.

#include <string_view>

#include "updater/src/context/records.hpp"

namespace zx::updater::context {

std::string_view json_name(FileType type);
std::string_view json_name(ExtendedFileType type);
std::string_view diagnostic_name(FileType type);
std::string_view diagnostic_name(ExtendedFileType type);
std::string_view tag_text(Action::Kind kind);     // "attempt", "success", "failure"
std::string_view variant_name(Action::Kind kind); // "Attempt", "Success", "Failure"

}  // namespace zx::updater::context
