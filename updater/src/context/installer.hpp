#pragma once

// Installing one package from an archive its caller obtained and checked: with a user at the
// console, the attempt is journaled, the archive unpacked into a folder of its own, the
// package's entry script run with PowerShell and its outcome journaled.

#include "common/error.hpp"
#include "updater/src/context/archive_file.hpp"
#include "updater/src/context/records.hpp"
#include "updater/src/context/updater_context.hpp"

namespace zx::updater::context {

// The system's PowerShell, by its absolute path: never one found by a search.

// Whether the installation went ahead (a failed one too, which is a failure record) or was
// left for later because nobody is logged on at the console.
enum class InstallOutcome { Attempted, SkippedForConsole };

// Fails only when the journal cannot be written.
Result<InstallOutcome> install_package(const UpdaterContext& ctx, PackageInfo package, ArchiveFile archive);

}  // namespace zx::updater::context
