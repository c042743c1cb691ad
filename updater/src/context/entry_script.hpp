#pragma once

// Which entry-script value of a package may be run: only a regular file that the package's own
// archive brought, named by a relative path that stays inside the unpacked folder.

#include <optional>
#include <string>
#include <string_view>

#include "updater/src/context/archive_extract.hpp"

namespace zx::updater::context {

// The value as a path relative to the unpacked folder ("/" between elements), or the reason it
// is refused. Either separator is accepted; a drive, a root, a ".." element, a stream suffix
// (":") or a name that is not one of the archive's regular files is refused.
struct EntryScriptCheck {
  std::optional<std::string> relative;
  std::string refusal;
};
EntryScriptCheck check_entry_script(std::string_view value, const ExtractedArchive& archive);

}  // namespace zx::updater::context
