#pragma once

// Result files of the commands that write CSV: names built from data that others control (a
// collection's decrypted name, a user id typed on the command line) become single safe path
// segments, and every path stays inside the chosen output folder.

#include <map>
#include <string>
#include <string_view>

#include "drive/cli/cmd/remote_listing.hpp"

namespace zx::cmd {

// The text as one file-name segment: separators, control and reserved characters become "_",
// and "." or ".." as a whole becomes "_".
std::string safeSegment(std::string_view text);

// The file `name` (already safe) in `folder`; ends the process with `failure` when the path
// would leave the folder.
std::string pathInFolder(const std::string& folder, const std::string& name, std::string_view failure);

// ls-url's CSV files under their temporary names, in the order DIR, LINK, FILE, for the types
// the filter names; gives the type's temporary path in `temporary`. A file that cannot be made
// ends the process with "Error creating file: %v".
infoWriters createTempCSVFiles(const std::string& outputDir, const std::string& userID, const std::string& collUUID,
                               const std::string& dirUUID, const printerOption& opt,
                               std::map<std::string, std::string>& temporary);

// Gives every temporary file its final name "<top>_<TYPE>_nodes.csv"; a failure ends the process
// with "Error renaming file: %v".
void renameCSVoutputFiles(const std::string& outputDir, const std::string& topName,
                          const std::map<std::string, std::string>& temporary);

}  // namespace zx::cmd
