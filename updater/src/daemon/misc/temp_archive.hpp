#pragma once

// The verified archive on its way to the installer: a new file in the temporary folder that
// nobody else can open and that vanishes when its descriptor is closed.

#include <string_view>

#include "common/error.hpp"
#include "updater/src/context/archive_file.hpp"

namespace zx::updater::daemon::misc {

// Named ".tmp" and six random characters, created exclusively, removed from the folder at once,
// written whole and rewound.
Result<context::ArchiveFile> write_temp_archive(std::string_view bytes);

}  // namespace zx::updater::daemon::misc
