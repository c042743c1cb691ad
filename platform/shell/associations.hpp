#pragma once

// The current user's file associations: which program opens files of an extension, as
// Explorer records a user's "Always open with" choice. Each association is one small file
// named after the lower-cased extension in the associations folder, holding the program's full
// path, so that every process of the user (the daemon, its tests) sees the same choices.

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace zx::platform::shell {

// What Windows answers when no program is associated with the extension.
inline constexpr ErrorKind ErrNoAssociation{"No application is associated with the specified file for this operation."};
inline constexpr ErrorKind ErrBadExtension{"The parameter is incorrect."};

// The full path of the program that opens files of the extension (".docx"; letter case does
// not count), as the shell's executable query gives it.
Result<std::string> DefaultProgramForExtension(std::string_view extension);

// Test driver: records the user's choice of program for the extension, or removes it.
Status SetDefaultProgram(std::string_view extension, std::string_view programPath);
Status ClearDefaultProgram(std::string_view extension);

// The folder the associations are kept in; by default
// "<home>/.config/zx-registry/HKCU/Software/Microsoft/Windows/CurrentVersion/Explorer/FileExts".
// An empty folder goes back to the default.
void SetAssociationsFolder(std::string folder);
Result<std::string> AssociationsFolder();

}  // namespace zx::platform::shell
